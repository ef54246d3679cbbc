// What happens to answers around the edges: a new version beside the old
// one, a stop before the first word, a reload in the middle of an answer,
// a copy into a letter, and a question asked while another conversation is
// still being answered.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  CHAT_MODEL, conversation, conversationsDocument, generateReply, launchBrowser, openPage,
  screenshot, startServer, waitForDocument, withServerPage,
} from './harness.mjs';
import { startModelServer } from './model_server.mjs';

const MIB = 1024 * 1024;

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const QUESTION = 'Как вернуть товар?';
const OLD_ANSWER = 'Прежний ответ: напишите претензию продавцу.';
const answered = conversationsDocument([conversation('a', 'Возврат', [
  { role: 'user', content: QUESTION }, { role: 'assistant', content: OLD_ANSWER }])]);

const withChat = ({ settings, documents = {}, serverOptions = {}, openOptions = {} }, body) =>
  withServerPage(browser, {
    server: { withModel: true, ...serverOptions, documents: { 'settings.json': settings, ...documents } },
    page: openOptions,
    ready: true,
  }, body);

const savedMessages = async (server) => JSON.parse(await server.readDocument('conversations.json'))
  .conversations[0].messages;

// Records, at every change of the chat, whether some answer to the last
// question was on the screen: the old one or the words of the new one.
function watchForEmptyAnswer(page) {
  return page.evaluate(() => {
    window.__answerMissing = false;
    new MutationObserver(() => {
      const shown = [...document.querySelectorAll('.message.assistant .markdown')]
        .some((node) => node.textContent.trim() !== '');
      if (!shown) window.__answerMissing = true;
    }).observe(document.querySelector('#messages'), { childList: true, subtree: true, characterData: true });
  });
}

test('«Ответить заново» keeps the old answer until the new one has words, and saves both versions', async () => {
  await withChat({ settings: '{"modelTier":"small","maxTokens":12}', documents: { 'conversations.json': answered } },
    async ({ server, page }) => {
      await page.locator('.message.assistant', { hasText: OLD_ANSWER }).waitFor();
      await watchForEmptyAnswer(page);
      const reply = generateReply(page);
      const request = page.waitForRequest((r) => r.url().endsWith('/invoke/generate'));
      await page.getByRole('button', { name: 'Ответить заново' }).click();
      // The question is asked again without the answer being replaced.
      assert.deepEqual(JSON.parse((await request).postData()).messages, [{ role: 'user', content: QUESTION }]);
      const { ok: answer } = await reply;
      assert.ok(answer.length > 0);
      await page.locator('.version-count', { hasText: '2 / 2' }).waitFor();
      assert.equal(await page.evaluate(() => window.__answerMissing), false);
      assert.equal((await page.evaluate(() => window.__tokens)).join(''), answer);

      let text = await waitForDocument(server, 'conversations.json', (t) => t.includes('"versions"'));
      // The sections the new answer's prompt used, if any, go with its version.
      const saved = JSON.parse(text).conversations[0].messages[1];
      const withSources = (version) => (saved.sources ? { ...version, sources: saved.sources } : version);
      assert.deepEqual(saved, { role: 'assistant', ...withSources({ content: answer }),
        versions: [{ content: OLD_ANSWER }, withSources({ content: answer })], shown: 1 });

      await page.getByRole('button', { name: 'Предыдущий вариант' }).click();
      await page.locator('.version-count', { hasText: '1 / 2' }).waitFor();
      await page.locator('.message.assistant', { hasText: OLD_ANSWER }).waitFor();
      text = await waitForDocument(server, 'conversations.json', (t) => JSON.parse(t).conversations[0].messages[1].shown === 0);
      const { content, sources } = JSON.parse(text).conversations[0].messages[1];
      assert.deepEqual([content, sources], [OLD_ANSWER, undefined]);

      // The next question goes with the version on the screen.
      await page.reload();
      await page.locator('.version-count', { hasText: '1 / 2' }).waitFor();
      await page.locator('.status-pill.ready').waitFor({ timeout: 120000 });
      const next = page.waitForRequest((r) => r.url().endsWith('/invoke/generate'));
      const nextReply = generateReply(page);
      await page.locator('#question').fill('А без чека?');
      await page.keyboard.press('Enter');
      assert.deepEqual(JSON.parse((await next).postData()).messages.map((m) => m.content),
        [QUESTION, OLD_ANSWER, 'А без чека?']);
      await nextReply;
    });
});

// The model server holds the download, and with it the model lock, so a
// question asked meanwhile waits before its first word; the stop comes
// while it waits, and the answer ends with no words at all. The page is
// kept from hearing events until then: it still takes the model for one
// about to start, and asks it rather than the reference, as a page just
// opened does.
async function stopBeforeFirstWord({ documents, ask }) {
  const models = await startModelServer({ modelFile: CHAT_MODEL(), holdAt: 4 * MIB });
  const server = await startServer({ documents: { 'settings.json': '{"modelTier":"small","maxTokens":64}', ...documents },
    args: ['--model-server', models.url, '--ca-file', models.caFile] });
  let letEventsThrough;
  const eventsHeld = new Promise((resolve) => { letEventsThrough = resolve; });
  try {
    const { page, errors, context } = await openPage(browser, server, { setup: (c) => c.route('**/events?*',
      async (route) => { await eventsHeld; await route.continue(); }) });
    for (let state = null, asked = 0; state !== 'downloading'; asked += 1) {
      assert.ok(asked < 600, `the download never began: ${state}`);
      ({ ok: { state } } = await server.invoke('get_model_status'));
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    await page.locator('.status-pill', { hasText: 'Запуск модели' }).waitFor();
    await page.locator('#question').fill(' ');
    await page.waitForFunction(() => !document.querySelector('.send').disabled);
    const reply = generateReply(page);
    const request = page.waitForRequest((r) => r.url().endsWith('/invoke/generate'));
    await ask(page);
    await request;
    // Give the backend a moment to take up the question, so the stop is
    // not cleared by the generation starting after it.
    await new Promise((resolve) => setTimeout(resolve, 1000));
    await page.getByRole('button', { name: 'Остановить' }).click();
    models.release();
    assert.deepEqual(await reply, { ok: '' });
    letEventsThrough();
    const result = { page, server, models };
    return { ...result, finish: async () => {
      await context.close();
      assert.deepEqual(errors, []);
    } };
  } catch (error) {
    letEventsThrough();
    await server.stop();
    await models.stop();
    throw error;
  }
}

test('a stop before the first word is a plain note, not an error, and keeps the previous answer', async () => {
  const cases = [
    { name: 'first answer', documents: {}, note: 'Ответ остановлен до начала.',
      ask: async (page) => { await page.locator('#question').fill(QUESTION); await page.keyboard.press('Enter'); },
      saved: [{ role: 'user', content: QUESTION, stopped: true }] },
    { name: 'new version', documents: { 'conversations.json': answered }, note: 'Новый ответ остановлен — показан прежний.',
      ask: (page) => page.getByRole('button', { name: 'Ответить заново' }).click(),
      saved: [{ role: 'user', content: QUESTION }, { role: 'assistant', content: OLD_ANSWER }] },
  ];
  for (const { name, documents, note, ask, saved } of cases) {
    const { page, server, models, finish } = await stopBeforeFirstWord({ documents, ask });
    try {
      const shown = page.locator('.answer-note', { hasText: note });
      await shown.waitFor();
      assert.equal(await page.locator('.answer-failure').count(), 0, name);
      assert.equal(await page.locator('#app [role="alert"]').count(), 0, name);
      // Read in one go: a status arriving meanwhile redraws the note.
      const colours = await page.evaluate(() => ({ note: getComputedStyle(document.querySelector('.answer-note')).color,
        soft: getComputedStyle(document.querySelector('.disclaimer')).color }));
      assert.equal(colours.note, colours.soft, name);
      if (saved.length > 1) await page.locator('.message.assistant', { hasText: OLD_ANSWER }).waitFor();
      await screenshot(page, `stop-note-${name.replace(' ', '-')}`);
      await waitForDocument(server, 'conversations.json', (t) => t !== '');
      assert.deepEqual(await savedMessages(server), saved, name);
      await finish();
    } finally {
      await server.stop();
      await models.stop();
    }
  }
});

test('a reload in the middle of an answer cancels it, so what is shown is what is saved', async () => {
  await withChat({ settings: '{"modelTier":"small","maxTokens":20000}' }, async ({ server, page }) => {
    await page.locator('#question').fill(QUESTION);
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.__tokens.length > 0, null, { timeout: 120000 });
    // The words so far are saved as they come, marked as cut.
    await waitForDocument(server, 'conversations.json',
      (t) => JSON.parse(t).conversations[0]?.messages[1]?.interrupted === true, 60000);
    // The page after the reload asks for short answers.
    await server.invoke('save_settings', { data: '{"modelTier":"small","maxTokens":12}' });
    await page.reload();
    await page.locator('#question').waitFor();
    const cut = page.locator('.message.assistant', { hasText: 'Ответ прерван' });
    await cut.waitFor();
    const [question, partial] = await savedMessages(server);
    assert.deepEqual(question, { role: 'user', content: QUESTION });
    assert.equal(partial.interrupted, true);
    assert.equal(await cut.locator('.markdown').textContent() !== '', true);

    const reply = generateReply(page);
    await cut.getByRole('button', { name: 'Ответить заново' }).click();
    const { ok: answer } = await reply;
    // Only this answer's words reached the page: none of the orphan's.
    assert.equal((await page.evaluate(() => window.__tokens)).join(''), answer);
    const text = await waitForDocument(server, 'conversations.json',
      (t) => JSON.parse(t).conversations[0].messages[1].versions?.length === 2);
    const { sources, versions, shown, ...saved } = JSON.parse(text).conversations[0].messages[1];
    assert.deepEqual(saved, { role: 'assistant', content: answer });
    assert.equal(shown, 1);
    assert.equal(versions[0].interrupted, true);
    assert.ok(sources === undefined || Array.isArray(sources));
    // The answer as it was streamed reads the same once drawn from the file.
    const live = await page.locator('.message.assistant .markdown').innerHTML();
    await page.reload();
    await page.locator('.message.assistant .markdown').waitFor();
    assert.equal(await page.locator('.message.assistant .markdown').innerHTML(), live);
  });
});

const letter = [
  'Претензия **продавцу** о возврате денег.',
  '',
  '1. Укажите *дату* покупки;',
  '2. приложите копию чека.',
  '',
  '| Документ | Срок |',
  '|---|---|',
  '| Претензия | 10 дней |',
  '',
  'Подробнее — на [сайте](https://ardimon.example/help).',
  '',
  '```',
  'Прошу вернуть 1 500 руб.',
  '```',
].join('\n');

test('«Копировать» gives plain text and HTML, and a code block copies its own text', async () => {
  const documents = { 'conversations.json': conversationsDocument([conversation('l', 'Претензия', [
    { role: 'user', content: 'Составь претензию' }, { role: 'assistant', content: letter }])]) };
  const server = await startServer({ documents });
  try {
    const { page, errors, context } = await openPage(browser, server);
    await context.grantPermissions(['clipboard-read', 'clipboard-write']);
    const readClipboard = () => page.evaluate(async () => {
      const [item] = await navigator.clipboard.read();
      const text = async (type) => (item.types.includes(type) ? (await item.getType(type)).text() : null);
      return { text: await text('text/plain'), html: await text('text/html') };
    });
    await page.getByRole('button', { name: 'Копировать ответ' }).click();
    await page.locator('.toast', { hasText: 'Ответ скопирован' }).waitFor();
    const copied = await readClipboard();
    assert.equal(copied.text, [
      'Претензия продавцу о возврате денег.',
      '',
      '1. Укажите дату покупки;\n2. приложите копию чека.',
      '',
      'Документ\tСрок\nПретензия\t10 дней',
      '',
      'Подробнее — на сайте (https://ardimon.example/help).',
      '',
      'Прошу вернуть 1 500 руб.',
    ].join('\n'));
    assert.doesNotMatch(copied.text, /\*\*|\||```/);
    assert.match(copied.html, /<strong>продавцу<\/strong>/);
    assert.match(copied.html, /<td>10 дней<\/td>/);
    assert.doesNotMatch(copied.html, /<button/);

    await page.getByRole('button', { name: 'Копировать код' }).click();
    await page.locator('.toast', { hasText: 'Код скопирован' }).waitFor();
    assert.equal((await readClipboard()).text, 'Прошу вернуть 1 500 руб.');
    await context.close();
    assert.deepEqual(errors, []);
  } finally {
    await server.stop();
  }
});

test('while another conversation is answered, a new one says why it cannot send', async () => {
  await withChat({ settings: '{"modelTier":"small","maxTokens":20000}' }, async ({ page }) => {
    const reply = generateReply(page);
    await page.locator('#question').fill('Расскажи подробно про налоговый вычет');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.__tokens.length > 0, null, { timeout: 120000 });
    await page.getByRole('button', { name: '+ Новая беседа' }).click();
    await page.locator('.composer-hint', { hasText: 'Дождитесь ответа в беседе «Расскажи подробно про налоговый вычет».' }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Остановить' }).isVisible(), false);
    assert.equal(await page.getByRole('button', { name: 'Отправить' }).isDisabled(), true);
    await screenshot(page, 'busy-elsewhere');
    await page.locator('.conversation-open', { hasText: 'Расскажи подробно' }).click();
    await page.getByRole('button', { name: 'Остановить' }).click();
    await reply;
    await page.locator('.message-note', { hasText: 'Ответ остановлен' }).waitFor();
  });
});
