// Questions answered by the real backend with the tiny generated model.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  generateReply, launchBrowser, screenshot, waitForDocument, withServerPage,
} from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const withChat = (settings, body) => withServerPage(browser,
  { server: { withModel: true, documents: { 'settings.json': settings } }, ready: true }, body);

test('a question gets the streamed answer, equal to the reply, and is saved', async () => {
  await withChat('{"modelTier":"small","maxTokens":48}', async ({ server, page }) => {
    const reply = generateReply(page);
    const request = page.waitForRequest((r) => r.url().endsWith('/invoke/generate'));
    await page.locator('#question').fill('Как вернуть товар?');
    await page.keyboard.press('Enter');
    const args = JSON.parse((await request).postData());
    assert.deepEqual(args, { messages: [{ role: 'user', content: 'Как вернуть товар?' }], maxTokens: 48 });
    const { ok: answer } = await reply;
    assert.equal(typeof answer, 'string');
    await page.locator('.message.assistant:not(.streaming)').waitFor();
    assert.equal((await page.evaluate(() => window.__tokens)).join(''), answer);

    const text = await waitForDocument(server, 'conversations.json',
      (t) => JSON.parse(t).conversations[0]?.messages.length === 2);
    const [saved] = JSON.parse(text).conversations;
    assert.equal(saved.title, 'Как вернуть товар?');
    const [sources] = await page.evaluate(() => window.__passages);
    assert.ok(sources.length > 0);
    assert.deepEqual(saved.messages, [{ role: 'user', content: 'Как вернуть товар?' },
      { role: 'assistant', content: answer, sources }]);
    await screenshot(page, 'chat-answer');

    await page.reload();
    await page.locator('.conversation-title', { hasText: 'Как вернуть товар?' }).waitFor();
    await page.locator('.message.user', { hasText: 'Как вернуть товар?' }).waitFor();
  });
});

test('a long question: the rewrite, the reading from its start then in percent, heard at most every quarter, then thinking', async () => {
  await withChat('{"modelTier":"small","maxTokens":16}', async ({ page }) => {
    // About 1,700 tokens: the prompt is read in several micro-batches.
    const question = `Вопрос:${' налоговый вычет за лечение'.repeat(250)}`;
    const reply = generateReply(page);
    await page.locator('#question').fill(question);
    await page.keyboard.press('Enter');
    const { ok: answer } = await reply;
    assert.equal(typeof answer, 'string');
    await page.locator('.message.assistant:not(.streaming)').waitFor();

    const reading = await page.evaluate(() => window.__reading);
    assert.ok(reading.length >= 4, JSON.stringify(reading));
    assert.equal(reading[0].done, 0);
    for (let i = 1; i < reading.length; i += 1) {
      assert.ok(reading[i].done > reading[i - 1].done);
      assert.equal(reading[i].total, reading[0].total);
    }
    assert.equal(reading.at(-1).done, reading.at(-1).total);

    // In order, each once: nothing says «Думаю…» before the reading ends
    // (the last step may be replaced by the first words before it shows).
    const waiting = await page.evaluate(() => window.__waiting);
    assert.deepEqual(waiting.slice(0, 2), ['Уточняю вопрос…', 'Читаю вопрос и материалы…']);
    const thinking = waiting.indexOf('Думаю…');
    assert.ok(thinking === -1 || thinking === waiting.length - 1, JSON.stringify(waiting));
    assert.ok(waiting.slice(1, thinking === -1 ? undefined : thinking)
      .every((t) => t.startsWith('Читаю вопрос и материалы…')), JSON.stringify(waiting));
    const percents = waiting.filter((t) => t.startsWith('Читаю вопрос и материалы… '))
      .map((t) => Number(/(\d+) %$/.exec(t)[1]));
    assert.ok(percents.length > 0, JSON.stringify(waiting));
    assert.deepEqual(percents, [...percents].sort((a, b) => a - b));
    assert.ok(percents.every((p) => p < 100));

    const said = (await page.evaluate(() => window.__said)).filter((t) => t.startsWith('Читаю'));
    const quarters = said.map((t) => Math.floor(Number(/(\d+) %$/.exec(t)[1]) / 25));
    assert.ok(said.length > 0 && said.length <= 4, JSON.stringify(said));
    assert.equal(new Set(quarters).size, quarters.length, JSON.stringify(said));
  });
});

test('Stop ends a long answer early and keeps what was written', async () => {
  await withChat('{"modelTier":"small","maxTokens":20000}', async ({ server, page }) => {
    const reply = generateReply(page);
    await page.locator('#question').fill('Расскажи подробно про налоговый вычет');
    await page.getByRole('button', { name: 'Отправить' }).click();
    await page.waitForFunction(() => window.__tokens.length > 0, null, { timeout: 120000 });
    await page.getByRole('button', { name: 'Остановить' }).click();
    assert.equal(await page.evaluate(() => document.activeElement.id), 'question');
    const { ok: answer } = await reply;
    const tokens = await page.evaluate(() => window.__tokens.length);
    assert.ok(tokens < 20000);
    assert.ok(answer.length > 0);
    await page.locator('.message-note', { hasText: 'Ответ остановлен' }).waitFor();
    const text = await waitForDocument(server, 'conversations.json',
      (t) => JSON.parse(t).conversations[0]?.messages.length === 2);
    const [sources] = await page.evaluate(() => window.__passages);
    assert.deepEqual(JSON.parse(text).conversations[0].messages[1],
      { role: 'assistant', content: answer, stopped: true, sources });
    await page.getByRole('button', { name: 'Отправить' }).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.id), 'question');
  });
});

// A model's answer warns as its sections do as cards and in the Справочник:
// a year after the reference was checked, each distinct warning once above
// "Источники"; on the day of the check, none.
test('a model answer from sections that may be out of date keeps their «могли устареть» line', async () => {
  for (const [today, warns] of [['2028-01-10', true], ['2026-12-21', false]]) {
    await withServerPage(browser, { server: { withModel: true, args: ['--today', today],
      documents: { 'settings.json': '{"modelTier":"small","maxTokens":8}' } }, ready: true }, async ({ page }) => {
      const reply = generateReply(page);
      await page.locator('#question').fill('Как вернуть товар надлежащего качества?');
      await page.keyboard.press('Enter');
      await reply;
      const answer = page.locator('.message.assistant:not(.streaming)').last();
      await answer.locator('.sources').waitFor();
      const [sources] = await page.evaluate(() => window.__passages);
      assert.ok(sources.length > 0);
      if (warns) {
        await answer.locator('.source-notices[aria-busy="false"]').waitFor({ state: 'attached' });
        const notices = await answer.locator('.source-notices .section-notice').allTextContents();
        assert.ok(notices.every((t) => /^Сведения на \d\d\.\d\d\.\d{4} — могли устареть, проверьте на \S+\.$/.test(t)),
          JSON.stringify(notices));
        assert.equal(new Set(notices).size, notices.length, JSON.stringify(notices));
        // The same line the Справочник shows for the first source's section.
        await answer.locator('.source-link').first().click();
        const shown = await page.locator('.reference-section.current .section-notice').textContent();
        assert.ok(notices.includes(shown), `${shown} not in ${JSON.stringify(notices)}`);
      } else {
        // Once the sections' dates are read, still none.
        await answer.locator('.source-notices[aria-busy="false"]').waitFor({ state: 'attached' });
        assert.equal(await answer.locator('.section-notice').count(), 0);
      }
    });
  }
});

// A stop that came before the first word is kept with the question: after
// a reload it still reads as stopped, not as an answer that failed, and a
// new try clears it. (The reply is held back until Stop is pressed, so the
// stop always comes first.)
test('an answer stopped before it began still reads as stopped after a reload', async () => {
  await withChat('{"modelTier":"small","maxTokens":8}', async ({ server, page }) => {
    let release;
    const stopped = new Promise((resolve) => { release = resolve; });
    await page.route('**/invoke/generate', async (route) => {
      await stopped;
      await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: '' }) });
    });
    await page.locator('#question').fill('Как вернуть товар?');
    await page.keyboard.press('Enter');
    await page.getByRole('button', { name: 'Остановить' }).click();
    release();
    await page.locator('.answer-note', { hasText: 'Ответ остановлен до начала.' }).waitFor();
    await waitForDocument(server, 'conversations.json',
      (t) => JSON.parse(t).conversations[0]?.messages[0]?.stopped === true);
    await page.unroute('**/invoke/generate');

    await page.reload();
    await page.locator('.answer-note', { hasText: 'Ответ остановлен до начала.' }).waitFor();
    assert.equal(await page.locator('.answer-failure').count(), 0);
    const reply = generateReply(page);
    await page.getByRole('button', { name: 'Повторить ответ' }).click();
    const { ok: answer } = await reply;
    const text = await waitForDocument(server, 'conversations.json',
      (t) => JSON.parse(t).conversations[0]?.messages.length === 2);
    assert.deepEqual(JSON.parse(text).conversations[0].messages[0], { role: 'user', content: 'Как вернуть товар?' });
    assert.equal(JSON.parse(text).conversations[0].messages[1].content, answer);
  });
});

test('varied answers send a seed and the chosen assistant its identifier', async () => {
  await withChat('{"modelTier":"small","maxTokens":4,"variedAnswers":true}', async ({ page }) => {
    await page.locator('#assistant').selectOption('gov');
    const request = page.waitForRequest((r) => r.url().endsWith('/invoke/generate'));
    const reply = generateReply(page);
    await page.getByRole('button', { name: 'Как оформить загранпаспорт?' }).click();
    const args = JSON.parse((await request).postData());
    assert.equal(args.assistantId, 'gov');
    assert.ok(Number.isInteger(args.seed) && args.seed >= 0 && args.seed <= 4294967295);
    await reply;
  });
});

// An answer cut by a model change is not taken as complete: the reply says
// so, the words that came are kept marked «Ответ прерван» with «Ответить
// заново», and «Ответ готов» is not said.
test('an answer cut by a reload of the model is saved as interrupted, not as ready', async () => {
  await withChat('{"modelTier":"small","maxTokens":20000}', async ({ server, page }) => {
    await page.evaluate(() => {
      window.__spoken = [];
      new MutationObserver(() => {
        const text = document.querySelector('#announcer').textContent;
        if (text) window.__spoken.push(text);
      }).observe(document.querySelector('#announcer'), { childList: true, characterData: true, subtree: true });
    });
    const reply = generateReply(page);
    await page.locator('#question').fill('Расскажи подробно про налоговый вычет');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.__tokens.length > 0, null, { timeout: 120000 });
    assert.equal((await server.invoke('reload_model')).err, undefined);
    const { ok: cut } = await reply;
    assert.equal(cut.interrupted, true);
    assert.ok(cut.text.length > 0);
    await page.locator('.message-note', { hasText: 'Ответ прерван' }).waitFor();
    const text = await waitForDocument(server, 'conversations.json',
      (t) => JSON.parse(t).conversations[0]?.messages[1]?.content === cut.text);
    const saved = JSON.parse(text).conversations[0].messages[1];
    assert.equal(saved.interrupted, true);
    assert.equal(saved.stopped, undefined);
    // Said once what was said before it (the reading of the question) is heard.
    await page.waitForFunction(() => window.__spoken.includes('Ответ прерван'));
    assert.ok(!(await page.evaluate(() => window.__spoken)).includes('Ответ готов'));
    await page.locator('.status-pill.ready').waitFor({ timeout: 120000 });
    await page.getByRole('button', { name: 'Ответить заново' }).waitFor();
  });
});

// The page going away mid-answer (a reload here, the window closing in the
// app) leaves the words that had come saved as an interrupted answer.
test('a page left mid-answer reopens with the words so far marked as cut', async () => {
  await withChat('{"modelTier":"small","maxTokens":20000}', async ({ server, page }) => {
    await page.locator('#question').fill('Расскажи подробно про налоговый вычет');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => window.__tokens.length > 0, null, { timeout: 120000 });
    await waitForDocument(server, 'conversations.json',
      (t) => JSON.parse(t).conversations[0]?.messages[1]?.interrupted === true, 60000);
    await page.reload();
    await page.locator('.message-note', { hasText: 'Ответ прерван' }).waitFor();
    assert.equal(await page.locator('.answer-failure').count(), 0);
    assert.equal(await page.getByText('Ответ на этот вопрос не был получен.').count(), 0);
    assert.ok((await page.locator('.message.assistant .markdown').first().textContent()).length > 0);
    await page.getByRole('button', { name: 'Ответить заново' }).waitFor();
  });
});
