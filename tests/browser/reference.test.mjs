// The built-in reference: answers from it while there is no model, the
// Справочник view, the sources under an answer, and a conversation longer
// than the model can read.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import {
  CHAT_MODEL, conversation, conversationsDocument, generateReply, launchBrowser, screenshot,
  waitForDocument, withServerPage,
} from './harness.mjs';
import { startModelServer } from './model_server.mjs';

// Nothing listens there: the download fails at once, as on a machine whose
// model server cannot be reached.
const NO_MODEL_SERVER = ['--model-server', 'https://127.0.0.1:9/'];

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const AXE_SOURCE = await fs.readFile(path.join(process.env.ARDIMON_UI_MODULES, 'axe-core', 'axe.min.js'), 'utf8');

const withPage = (serverOptions, body) => withServerPage(browser, { server: serverOptions }, body);

test('with no model and no server a question is answered from the reference and opens a document', async () => {
  await withPage({ args: NO_MODEL_SERVER, documents: { 'settings.json': '{"modelTier":"small"}' } },
    async ({ server, page }) => {
      await page.locator('.status-pill.failed').waitFor({ timeout: 60000 });
      const send = page.getByRole('button', { name: 'Отправить' });
      assert.equal(await send.isDisabled(), false);
      const generated = [];
      page.on('request', (r) => { if (r.url().endsWith('/invoke/generate')) generated.push(r); });

      await page.locator('#question').fill('Как вернуть товар надлежащего качества?');
      await page.keyboard.press('Enter');
      const answer = page.locator('.reference-answer');
      await answer.waitFor();
      assert.equal(await answer.locator('.reference-lead').textContent(),
        'Модель ещё не загружена — вот что нашлось в справочнике.');
      const cards = answer.locator('.reference-card');
      const count = await cards.count();
      assert.ok(count >= 1 && count <= 3, `${count} cards`);
      const first = cards.first();
      assert.equal(await first.locator('.card-document').textContent(), 'Возврат и обмен товара надлежащего качества');
      const heading = await first.locator('.card-heading').textContent();
      assert.ok((await first.locator('.card-text').textContent()).length > 100);
      assert.deepEqual(generated, []);
      await screenshot(page, 'reference-answer');

      const { ok: found } = await server.invoke('search_knowledge', { query: 'Как вернуть товар надлежащего качества?' });
      const text = await waitForDocument(server, 'conversations.json',
        (t) => JSON.parse(t).conversations[0]?.messages.length === 2);
      const saved = JSON.parse(text).conversations[0].messages[1];
      assert.equal(saved.role, 'assistant');
      assert.deepEqual(saved.reference.map(({ document, position }) => ({ document, position })),
        found.sections.slice(0, 3).map(({ document, position }) => ({ document, position })));
      assert.ok(saved.content.startsWith('Модель ещё не загружена — вот что нашлось в справочнике.'));

      await first.getByRole('button', { name: /^Открыть раздел «/ }).click();
      const view = page.locator('.reference-view');
      await view.waitFor();
      assert.equal(await page.locator('.chat').isHidden(), true);
      await view.locator('.reference-document-title', { hasText: 'Возврат и обмен товара надлежащего качества' }).waitFor();
      const current = view.locator('.reference-section.current');
      assert.equal(await current.locator('h3').textContent(), heading);
      assert.equal(await current.isVisible(), true);

      await view.getByRole('button', { name: '← Все документы' }).click();
      await view.locator('.reference-document').first().waitFor();
      assert.equal(await view.locator('.reference-document').count(), 10);
      await view.getByRole('searchbox', { name: 'Поиск по справочнику' }).fill('вычет на лечение');
      await view.locator('.reference-result').first().waitFor();
      assert.match(await view.locator('.reference-results').textContent(), /вычет/i);

      await view.getByRole('button', { name: 'Вернуться к беседе' }).click();
      await page.locator('.reference-answer').waitFor();
      assert.equal(await view.isHidden(), true);

      // The answer is stored with its cards and drawn again from them.
      await page.reload();
      await page.locator('.reference-answer .reference-card').first().waitFor();
    });
});

test('a question asked while the model is being downloaded is answered from the reference at once', async () => {
  const models = await startModelServer({ modelFile: CHAT_MODEL(), holdAt: 4 * 1024 * 1024 });
  try {
    await withPage({ args: ['--model-server', models.url, '--ca-file', models.caFile],
      documents: { 'settings.json': '{"modelTier":"small"}' } }, async ({ page }) => {
      await page.locator('.status-pill', { hasText: 'Скачивание' }).waitFor({ timeout: 60000 });
      const generated = [];
      page.on('request', (r) => { if (r.url().endsWith('/invoke/generate')) generated.push(r); });
      await page.locator('#question').fill('Как получить налоговый вычет за лечение?');
      await page.keyboard.press('Enter');
      await page.locator('.reference-answer .reference-card').first().waitFor();
      assert.deepEqual(generated, []);
      models.release();
      await page.locator('.status-pill.ready').waitFor({ timeout: 120000 });
    });
  } finally {
    await models.stop();
  }
});

test('the Справочник opens from the sidebar without a model', async () => {
  await withPage({ args: NO_MODEL_SERVER }, async ({ page }) => {
    await page.getByRole('button', { name: 'Справочник' }).click();
    const view = page.locator('.reference-view');
    await view.locator('.reference-document').first().waitFor();
    assert.equal(await view.locator('.reference-document').count(), 10);
    await view.locator('.reference-document').nth(2).locator('.reference-sections button').first().click();
    await view.locator('.reference-section.current').waitFor();
    assert.equal(await view.locator('.reference-document-title').textContent(), 'НДФЛ и налоговые вычеты');
  });
});

test('a year after the check every card and section warns, and the Справочник names its day', async () => {
  await withPage({ args: [...NO_MODEL_SERVER, '--today', '2028-01-10'],
    documents: { 'settings.json': '{"modelTier":"small"}' } }, async ({ page }) => {
    await page.locator('.status-pill.failed').waitFor({ timeout: 60000 });
    await page.locator('#question').fill('Как вернуть товар надлежащего качества?');
    await page.keyboard.press('Enter');
    const card = page.locator('.reference-answer .reference-card').first();
    await card.waitFor();
    assert.equal(await card.locator('.section-notice').textContent(),
      'Сведения на 21.12.2026 — могли устареть, проверьте на consultant.ru.');
    await screenshot(page, 'reference-outdated-card');

    await card.getByRole('button', { name: /^Открыть раздел «/ }).click();
    const view = page.locator('.reference-view');
    await view.locator('.reference-section.current .section-notice').waitFor();
    assert.equal(await view.locator('.reference-edition').textContent(), 'Справочник от 31.12.2026');
    // The introduction is not a dated section and carries no warning.
    assert.equal(await view.locator('.reference-section').first().locator('.section-notice').count(), 0);
  });
});

test('on the day of the check nothing warns', async () => {
  await withPage({ args: [...NO_MODEL_SERVER, '--today', '2026-12-31'] }, async ({ page }) => {
    await page.getByRole('button', { name: 'Справочник' }).click();
    const view = page.locator('.reference-view');
    await view.locator('.reference-document').nth(0).locator('h2 button').click();
    await view.locator('.reference-section').nth(1).waitFor();
    assert.equal(await view.locator('.reference-edition').textContent(), 'Справочник от 31.12.2026');
    assert.equal(await view.locator('.section-notice').count(), 0);
  });
});

test('the Справочник finds the words people use, shows how else people ask, and finds nothing off the topic', async () => {
  await withPage({ args: NO_MODEL_SERVER, documents: { 'settings.json': '{"modelTier":"small"}' } },
    async ({ page }) => {
      await page.locator('.status-pill.failed').waitFor({ timeout: 60000 });
      await page.getByRole('button', { name: 'Справочник' }).click();
      const view = page.locator('.reference-view');
      const search = view.getByRole('searchbox', { name: 'Поиск по справочнику' });
      await search.fill('квартплата');
      const results = view.locator('.reference-result');
      await results.first().waitFor();
      assert.match(await results.first().locator('.card-heading').textContent(), /квартплат|ЖКУ/);

      await results.first().click();
      const current = view.locator('.reference-section.current');
      await current.waitFor();
      const asked = current.locator('.reference-asked');
      assert.match(await asked.textContent(), /^Как ещё спрашивают: ./);
      const size = (locator) => locator.evaluate((node) => parseFloat(getComputedStyle(node).fontSize));
      assert.ok(await size(asked) < await size(current.locator('.markdown p').first()));

      await view.getByRole('button', { name: '← Все документы' }).click();
      await search.fill('посоветуй хороший фильм');
      await view.locator('.list-empty').waitFor();
      assert.equal(await results.count(), 0);

      await view.getByRole('button', { name: 'Вернуться к беседе' }).click();
      await page.locator('#question').fill('Какая погода будет завтра в Казани?');
      await page.keyboard.press('Enter');
      const answer = page.locator('.reference-answer');
      await answer.waitFor();
      assert.equal(await answer.locator('.reference-lead').textContent(), 'В справочнике нет ответа на этот вопрос.');
      assert.equal(await answer.locator('.reference-card').count(), 0);
      await answer.getByRole('button', { name: 'Открыть список документов справочника' }).click();
      await view.locator('.reference-document').first().waitFor();
      assert.equal(await view.locator('.reference-document').count(), 10);
    });
});

test('the Справочник shows ten sections found and the rest from «Показать ещё», by keyboard too', async () => {
  await withPage({ args: NO_MODEL_SERVER }, async ({ server, page }) => {
    await page.getByRole('button', { name: 'Справочник' }).click();
    const view = page.locator('.reference-view');
    await view.locator('.reference-document').first().waitFor();
    await view.getByRole('searchbox', { name: 'Поиск по справочнику' }).fill('вычет');
    const results = view.locator('.reference-result');
    await results.first().waitFor();
    const { ok: found } = await server.invoke('search_knowledge', { query: 'вычет' });
    const total = found.total;
    assert.equal(found.sections.length, total);
    assert.ok(total > 10, `${total} found`);
    assert.equal(await results.count(), 10);
    assert.match(await view.locator('.reference-found').textContent(), new RegExp(`^Нашлось: ${total} раздел`));
    const more = view.getByRole('button', { name: 'Показать ещё' });
    const description = () => more.evaluate((button) =>
      document.getElementById(button.getAttribute('aria-describedby')).textContent);
    assert.match(await description(), new RegExp(`^Ещё ${total - 10} раздел`));
    if (!(await page.evaluate(() => Boolean(window.axe)))) await page.evaluate(AXE_SOURCE);
    const violations = await page.evaluate(async () => (await window.axe.run(document, { resultTypes: ['violations'] }))
      .violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`));
    assert.deepEqual(violations, []);

    // From the last result Tab reaches the button; Enter shows the next ones
    // and puts the focus on the first of them.
    for (let shown = 10; shown < total; shown += 10) {
      await results.nth(shown - 1).focus();
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Показать ещё');
      await page.keyboard.press('Enter');
      const next = Math.min(shown + 10, total);
      await results.nth(next - 1).waitFor();
      assert.equal(await results.count(), next);
      assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-opens')),
        await results.nth(shown).getAttribute('data-opens'));
      await page.waitForFunction((text) => document.getElementById('announcer').textContent === text,
        `Показаны разделы с ${shown + 1} по ${next} из ${total}.`);
    }
    assert.equal(await more.isHidden(), true);

    // Every section whose heading holds the word is in the list.
    const headings = await results.locator('.card-heading').allTextContents();
    const { ok: documents } = await server.invoke('list_knowledge_documents', {});
    const holding = documents.flatMap((d) => d.sections).filter((heading) => /вычет/i.test(heading));
    assert.ok(holding.length > 10);
    for (const heading of holding) assert.ok(headings.includes(heading), heading);

    // Back from a section opened past the first ten, the list is as it was left.
    await results.nth(10).click();
    await view.locator('.reference-reading').waitFor();
    await view.getByRole('button', { name: '← Все документы' }).click();
    await results.nth(total - 1).waitFor();
    assert.equal(await results.count(), total);
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute('data-opens')),
      await results.nth(10).getAttribute('data-opens'));
  });
});

test('with the tiny model an answer shows its sources, they survive a reload and open the section', async () => {
  await withPage({ withModel: true, documents: { 'settings.json': '{"modelTier":"small","maxTokens":24}' } },
    async ({ server, page }) => {
      await page.locator('.status-pill.ready').waitFor({ timeout: 120000 });
      const reply = generateReply(page);
      await page.locator('#question').fill('Как вернуть товар надлежащего качества в течение 14 дней?');
      await page.keyboard.press('Enter');
      const { ok: answer } = await reply;
      assert.equal(typeof answer, 'string');
      const [sources] = await page.evaluate(() => window.__passages);
      assert.ok(sources.length > 0 && sources.length <= 3);
      const line = page.locator('.message.assistant .sources');
      await line.waitFor();
      assert.match(await line.textContent(), /^Источники:/);
      assert.deepEqual(await line.locator('.source-link').allTextContents(), sources.map((s) => s.heading));
      await screenshot(page, 'answer-sources');

      const text = await waitForDocument(server, 'conversations.json',
        (t) => JSON.parse(t).conversations[0]?.messages.length === 2);
      assert.deepEqual(JSON.parse(text).conversations[0].messages[1], { role: 'assistant', content: answer, sources });

      await page.reload();
      await page.locator('.message.assistant .sources').waitFor();
      assert.deepEqual(await page.locator('.source-link').allTextContents(), sources.map((s) => s.heading));
      await page.locator('.source-link').first().click();
      const current = page.locator('.reference-view .reference-section.current');
      await current.waitFor();
      if (sources[0].position > 0) assert.equal(await current.locator('h3').textContent(), sources[0].heading);
    });
});

// About a hundred tokens a turn: far more than the tiny model's 4096.
function longTurns(count) {
  const messages = [];
  for (let i = 0; i < count; i += 1) {
    messages.push({ role: i % 2 === 0 ? 'user' : 'assistant',
      content: `Сообщение ${i}: ${'налоговый вычет за лечение '.repeat(40)}` });
  }
  return messages;
}

test('a conversation longer than the model can read still answers and says so once', async () => {
  const stored = conversationsDocument([conversation('long', 'Длинная беседа', longTurns(80))]);
  await withPage({ withModel: true,
    documents: { 'settings.json': '{"modelTier":"small","maxTokens":16}', 'conversations.json': stored } },
  async ({ server, page }) => {
    await page.locator('.status-pill.ready').waitFor({ timeout: 120000 });
    for (const question of ['И сколько можно вернуть?', 'А за лекарства?']) {
      const reply = generateReply(page);
      await page.locator('#question').fill(question);
      await page.keyboard.press('Enter');
      const { ok: answer, err } = await reply;
      assert.equal(err, undefined);
      assert.equal(typeof answer, 'string');
      await page.locator('.message.assistant:not(.streaming)').last().waitFor();
      await page.getByRole('button', { name: 'Отправить' }).waitFor();
    }
    const notes = page.locator('.conversation-note');
    assert.equal(await notes.count(), 1);
    assert.equal(await notes.textContent(),
      'Ранние сообщения не учитываются: беседа длиннее, чем модель может прочитать.');
    assert.equal(await page.locator('.answer-failure').count(), 0);
    // The note is the conversation's, not a message: the turns stay turns.
    const text = await waitForDocument(server, 'conversations.json',
      (t) => JSON.parse(t).conversations[0]?.messages.length === 80 + 4);
    const [saved] = JSON.parse(text).conversations;
    assert.equal(saved.trimmed, true);
    assert.deepEqual(saved.messages.slice(80).map((m) => m.role), ['user', 'assistant', 'user', 'assistant']);
    // Answering again on a trimmed conversation writes a new version.
    const again = generateReply(page);
    await page.getByRole('button', { name: 'Ответить заново' }).click();
    assert.equal((await again).err, undefined);
    await page.getByLabel('Вариант 2 из 2').waitFor();
  });
});

// Files of the earlier layout kept the note as a message between the
// question and its answer ([Q, note, A]) or after an unanswered question
// ([Q, note]); both read as a trimmed conversation whose last question can
// be answered again.
test('an earlier file\'s trimmed note is read into the conversation, and answering again works', async () => {
  const note = { role: 'assistant', content: 'Ранние сообщения не учитываются: беседа длиннее, чем модель может прочитать.',
    note: 'trimmed' };
  const question = { role: 'user', content: 'Сколько можно вернуть?' };
  const cases = [
    { name: '[Q, note, A]', messages: [question, note, { role: 'assistant', content: 'Прежний ответ.' }],
      button: 'Ответить заново' },
    { name: '[Q, note]', messages: [question, note], button: 'Повторить ответ' },
  ];
  for (const { name, messages, button } of cases) {
    const stored = conversationsDocument([conversation('old', 'Старая беседа', messages)]);
    await withPage({ withModel: true,
      documents: { 'settings.json': '{"modelTier":"small","maxTokens":8}', 'conversations.json': stored } },
    async ({ server, page }) => {
      await page.locator('.status-pill.ready').waitFor({ timeout: 120000 });
      assert.equal(await page.locator('.conversation-note').count(), 1, name);
      const reply = generateReply(page);
      await page.getByRole('button', { name: button }).click();
      const { ok: answer } = await reply;
      assert.equal(typeof answer, 'string', name);
      const text = await waitForDocument(server, 'conversations.json',
        (t) => JSON.parse(t).conversations[0]?.messages.at(-1)?.role === 'assistant' &&
          !JSON.parse(t).conversations[0].messages.some((m) => m.note));
      const [saved] = JSON.parse(text).conversations;
      assert.equal(saved.trimmed, true, name);
      assert.deepEqual(saved.messages.map((m) => m.role), ['user', 'assistant'], name);
    });
  }
});

// The built-in documents as a pack saved by an earlier update, without
// `removed` in the first document: later sections move up by one.
async function packWithout(removed) {
  const folder = new URL('../../data/knowledge/', import.meta.url);
  const names = (await fs.readdir(folder)).filter((name) => /^\d\d-.*\.md$/.test(name)).sort();
  const documents = await Promise.all(names.map(async (name) =>
    ({ name, text: await fs.readFile(new URL(name, folder), 'utf8') })));
  const [first] = documents;
  const start = first.text.indexOf(`## ${removed}\n`);
  const end = first.text.indexOf('\n## ', start + 1);
  assert.ok(start > 0 && end > start, removed);
  first.text = first.text.slice(0, start) + first.text.slice(end + 1);
  const days = documents.flatMap((d) => [...d.text.matchAll(/сведения: (\d{4}-\d\d-\d\d)/g)].map((m) => m[1]));
  return JSON.stringify({ format: 1, version: 1, date: days.sort().at(-1), documents });
}

test('after a pack an old answer\'s sources find their sections by key, or say the section is gone', async () => {
  const removed = 'Возврат товара, купленного в интернет-магазине (дистанционная покупка)';
  const moved = 'Как вернут деньги: на карту или наличными';
  // Where the built-in reference had them when the answer was given.
  const sources = [
    { document: 0, heading: removed, position: 5, section: `01-vozvrat.md#${removed}` },
    { document: 0, heading: moved, position: 8, section: `01-vozvrat.md#${moved}` },
  ];
  const stored = conversationsDocument([conversation('s', 'Возврат', [
    { role: 'user', content: 'Как вернуть товар из интернет-магазина?' },
    { role: 'assistant', content: 'Вернуть можно в течение 7 дней.', sources },
  ])]);
  await withPage({ args: NO_MODEL_SERVER, documents: { 'conversations.json': stored,
    'knowledge/knowledge-pack.json': await packWithout(removed) } }, async ({ server, page }) => {
    // The saved pack is put in use in the background at start.
    let documents = [];
    for (let tries = 0; tries < 100 && documents[0]?.sections.includes(removed) !== false; tries += 1) {
      documents = await server.invoke('list_knowledge_documents').then((reply) => reply.ok ?? []);
      await new Promise((resolve) => { setTimeout(resolve, 100); });
    }
    assert.equal(documents[0].sections.indexOf(moved), 7, 'the section moved up');
    assert.equal(documents[0].keys[7], `01-vozvrat.md#${moved}`);
    await page.reload();

    const view = page.locator('.reference-view');
    await page.getByRole('button', { name: moved }).click();
    const current = view.locator('.reference-section.current');
    await current.waitFor();
    assert.equal(await current.locator('h3').textContent(), moved);

    await view.getByRole('button', { name: 'Вернуться к беседе' }).click();
    await page.getByRole('button', { name: removed }).click();
    const gone = view.locator('.reference-gone');
    await gone.waitFor();
    assert.equal(await gone.locator('.reference-gone-title').textContent(), 'Раздел больше не входит в справочник');
    assert.equal(await view.locator('.reference-section').count(), 0, 'no other section opens in its place');
    const offer = gone.getByRole('button', { name: `Искать «${removed}» в справочнике` });
    assert.equal(await offer.evaluate((node) => node === document.activeElement), true);
    await screenshot(page, 'reference-source-gone');
    await offer.click();
    await view.locator('.reference-results').waitFor();
    assert.equal(await view.locator('#reference-search').inputValue(), removed);
    assert.ok(await view.locator('.reference-result').count() > 0);
  });
});
