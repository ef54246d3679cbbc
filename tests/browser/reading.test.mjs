// Reading a Справочник document: by keyboard (the text takes the focus,
// keys scroll it, Tab never jumps the reading place, Esc goes back one
// level), with a table of contents, the «Раздел» list that follows the
// reading place, find in the document, and back to the search as it was.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  conversation, conversationsDocument, launchBrowser, screenshot, withServerPage,
} from './harness.mjs';

const NO_MODEL_SERVER = ['--model-server', 'https://127.0.0.1:9/'];
const TITLE = 'НДФЛ и налоговые вычеты';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const withPage = (documents, body) => withServerPage(browser,
  { server: { args: NO_MODEL_SERVER, documents } }, body);

const active = (page) => page.evaluate(() => {
  const node = document.activeElement;
  return { className: node.className, text: node.textContent.slice(0, 60), tag: node.tagName,
    label: node.getAttribute('aria-label'), id: node.id };
});
const scrollTop = (page) => page.locator('.reference-body').evaluate((node) => node.scrollTop);
// The scroll place once a smooth scroll has come to rest (five frames alike).
const settled = (page) => page.locator('.reference-body').evaluate((node) => new Promise((resolve) => {
  let last = -1;
  let same = 0;
  const frame = () => {
    if (node.scrollTop === last) same += 1;
    else [last, same] = [node.scrollTop, 0];
    if (same >= 5) resolve(last);
    else requestAnimationFrame(frame);
  };
  frame();
}));

async function openDocument(page, title = TITLE) {
  await page.getByRole('button', { name: 'Справочник' }).click();
  await page.locator('.reference-document').first().waitFor();
  await page.locator('.reference-document h2').getByRole('button', { name: title }).click();
  await page.locator('.reference-document-title', { hasText: title }).waitFor();
}

test('a document is read by keyboard: keys scroll it, Tab keeps the place, Esc goes back one level', async () => {
  await withPage({}, async ({ page }) => {
    await openDocument(page);
    const body = page.locator('.reference-body');
    assert.deepEqual(await body.evaluate((node) => [node === document.activeElement, node.getAttribute('tabindex'),
      node.scrollHeight > node.clientHeight * 3]), [true, '-1', true]);

    const keys = [['PageDown', 1], ['Space', 1], ['ArrowDown', 1], ['ArrowUp', -1], ['PageUp', -1], ['End', 1]];
    for (const [key, direction] of keys) {
      const from = await settled(page);
      await page.keyboard.press(key);
      const to = await settled(page);
      assert.equal(Math.sign(to - from), direction, `${key}: ${from} → ${to}`);
    }
    // Space scrolled; it typed nothing anywhere.
    assert.equal(await page.locator('.reference-document-title').textContent(), TITLE);
    assert.equal(await page.locator('#reference-search').inputValue(), '');

    // Half way down, Tab and Shift+Tab go through the controls above the
    // text and what is on screen, never scrolling the place away.
    await body.evaluate((node) => { node.scrollTop = node.scrollHeight / 2; });
    const place = await settled(page);
    const seen = [];
    for (let i = 0; i < 8 && !seen.includes('← Все документы'); i += 1) {
      await page.keyboard.press('Shift+Tab');
      seen.push((await active(page)).text);
      assert.equal(await scrollTop(page), place, `Shift+Tab to ${seen.at(-1)}`);
    }
    assert.ok(seen.includes('← Все документы'), String(seen));
    for (let i = 0; i < 6; i += 1) {
      await page.keyboard.press('Tab');
      assert.equal(await scrollTop(page), place, `Tab to ${(await active(page)).text}`);
    }

    // Esc: back to the list, on the document's own button; again: to the chat.
    await body.focus();
    await page.keyboard.press('Escape');
    await page.locator('.reference-documents').waitFor();
    assert.equal((await active(page)).text, TITLE);
    await page.keyboard.press('Escape');
    await page.locator('.reference-view').waitFor({ state: 'hidden' });
    assert.equal((await active(page)).id, 'question');
  });
});

test('a section opened from a card goes back to the chat on Esc', async () => {
  const card = { document: 2, position: 2, title: TITLE, heading: 'Ставки НДФЛ при продаже имущества, дивидендах и процентах по вкладам',
    text: '## Ставки\n\nКоротко.' };
  const stored = conversationsDocument([conversation('r', 'Ставки', [{ role: 'user', content: 'Какие ставки?' },
    { role: 'assistant', content: 'Модель ещё не загружена — вот что нашлось в справочнике.', reference: [card] }])]);
  await withPage({ 'conversations.json': stored }, async ({ page }) => {
    await page.getByRole('button', { name: `Открыть раздел «${card.heading}» документа «${TITLE}»` }).click();
    await page.locator('.reference-section.current').waitFor();
    assert.equal(await page.locator('.reference-body').evaluate((node) => node === document.activeElement), true);
    assert.equal(await page.locator('#section-picker').inputValue(), '2');
    await page.keyboard.press('Escape');
    await page.locator('.reference-answer').waitFor();
    assert.equal(await page.locator('.reference-view').isHidden(), true);

    // From there «← Все документы» leads to the list, with the search at hand.
    await page.getByRole('button', { name: `Открыть раздел «${card.heading}» документа «${TITLE}»` }).click();
    await page.getByRole('button', { name: '← Все документы' }).click();
    await page.locator('.reference-documents').waitFor();
    assert.equal((await active(page)).id, 'reference-search');
  });
});

test('the table of contents, the «Раздел» list and the title in the header find the place in a long document', async () => {
  await withPage({}, async ({ page }) => {
    await openDocument(page);
    assert.equal(await page.locator('#reference-title').textContent(), `Справочник · ${TITLE}`);
    const { ok: document } = await (await page.request.post(`${new URL(page.url()).origin}/invoke/read_knowledge_document`, {
      headers: { Authorization: `Bearer ${decodeURIComponent(new URL(page.url()).hash.slice(1))}` },
      data: { document: 2 } })).json();
    const headings = document.sections.slice(1).map((s) => s.heading);
    const toc = page.getByRole('navigation', { name: 'Содержание' });
    assert.deepEqual(await toc.getByRole('button').allTextContents(), headings);
    await screenshot(page, 'reference-document-contents');

    // Each entry brings its section to the top and its heading takes the focus.
    for (const index of [5, headings.length - 1, 1]) {
      await toc.getByRole('button', { name: headings[index - 1], exact: true }).click();
      const heading = page.locator('.reference-section h3', { hasText: headings[index - 1] }).first();
      assert.equal(await heading.evaluate((node) => node === document.activeElement), true, headings[index - 1]);
      const gap = await heading.evaluate((node) => node.getBoundingClientRect().top -
        document.querySelector('.reference-body').getBoundingClientRect().top);
      // The last sections cannot come all the way up: the text ends first.
      if (index !== headings.length - 1) assert.ok(gap >= 0 && gap < 40, `${headings[index - 1]}: ${gap} px`);
      assert.equal(await page.locator('#section-picker').inputValue(), String(index));
      // The header still names the document.
      assert.equal(await page.locator('#reference-title').isVisible(), true);
    }
    // The list follows scrolling, and choosing in it moves there, keeping its focus.
    await page.locator('.reference-body').evaluate((node) => { node.scrollTop = 0; });
    await page.waitForFunction(() => document.querySelector('#section-picker').value === '0');
    await page.locator('#section-picker').focus();
    for (const key of ['ArrowDown', 'ArrowDown']) await page.keyboard.press(key);
    await page.waitForFunction(() => {
      const body = document.querySelector('.reference-body').getBoundingClientRect().top;
      const section = document.querySelectorAll('.reference-section')[2].getBoundingClientRect().top;
      return Math.abs(section - body) < 40;
    });
    assert.equal(await page.locator('#section-picker').inputValue(), '2');
    assert.equal((await active(page)).id, 'section-picker');
  });
});

test('find in the document highlights the matches and goes round them', async () => {
  await withPage({}, async ({ page }) => {
    await openDocument(page);
    const find = page.getByRole('searchbox', { name: 'Найти в документе' });
    const count = page.locator('.find-count');
    const current = () => page.locator('mark.find-match.current').evaluate((node) => {
      const box = document.querySelector('.reference-body').getBoundingClientRect();
      const own = node.getBoundingClientRect();
      return { text: node.textContent, onScreen: own.top >= box.top && own.bottom <= box.bottom };
    });
    await find.fill('вычет');
    await count.filter({ hasText: /^1 из \d+$/ }).waitFor();
    const total = Number(/из (\d+)/.exec(await count.textContent())[1]);
    assert.equal(await page.locator('mark.find-match').count(), total);
    assert.ok(total > 5, String(total));
    assert.deepEqual(await current(), { text: 'вычет', onScreen: true });
    await screenshot(page, 'reference-document-find');

    const steps = [
      ['Enter', `2 из ${total}`],
      ['Shift+Enter', `1 из ${total}`],
      ['Shift+Enter', `${total} из ${total}`],
      ['Enter', `1 из ${total}`],
    ];
    for (const [key, expected] of steps) {
      await find.press(key);
      assert.equal(await count.textContent(), expected, key);
      assert.equal((await current()).onScreen, true, key);
    }
    await page.getByRole('button', { name: 'Следующее совпадение' }).click();
    assert.equal(await count.textContent(), `2 из ${total}`);
    await page.getByRole('button', { name: 'Предыдущее совпадение' }).click();
    assert.equal(await count.textContent(), `1 из ${total}`);

    // Letters as people type them: «ребенок» finds «ребёнок», «НДФЛ» finds «ндфл».
    const cases = [['ребенок', /^\d+ из \d+$/, 'ребёнок'], ['ндфл', /^\d+ из \d+$/, 'НДФЛ'], ['квазиплатёж', /^Не найдено$/, null]];
    for (const [query, shown, matched] of cases) {
      await find.fill(query);
      await page.waitForFunction((text) => [...document.querySelectorAll('mark.find-match')]
        .every((mark) => mark.textContent.toLowerCase().replace('ё', 'е') === text), query);
      await count.filter({ hasText: shown }).waitFor();
      if (matched) assert.equal((await current()).text, matched, query);
      else assert.equal(await page.locator('mark.find-match').count(), 0, query);
    }
    // Esc in find forgets it and stays in the document; the text is as it was.
    await find.fill('вычет');
    await count.filter({ hasText: /^\d+ из/ }).waitFor();
    await find.press('Escape');
    assert.equal(await page.locator('mark.find-match').count(), 0);
    assert.equal(await find.inputValue(), '');
    assert.equal(await page.locator('.reference-document-title').textContent(), TITLE);
  });
});

test('«← Все документы» goes back to the search and its results, at the result that was opened', async () => {
  await withPage({}, async ({ page }) => {
    await page.getByRole('button', { name: 'Справочник' }).click();
    const search = page.getByRole('searchbox', { name: 'Поиск по справочнику' });
    await search.fill('вычет на лечение');
    const results = page.locator('.reference-result');
    await results.first().waitFor();
    const found = await results.locator('.card-heading').allTextContents();
    assert.ok(found.length >= 2, String(found));
    await results.nth(1).click();
    await page.locator('.reference-reading').waitFor();
    assert.equal(await search.isHidden(), true);
    await page.getByRole('button', { name: '← Все документы' }).click();
    await results.first().waitFor();
    assert.equal(await search.inputValue(), 'вычет на лечение');
    assert.deepEqual(await results.locator('.card-heading').allTextContents(), found);
    assert.equal((await active(page)).text.startsWith(await results.nth(1).locator('.card-document').textContent()), true);

    // Esc empties the search first, then leaves for the chat.
    await search.focus();
    await page.keyboard.press('Escape');
    await page.locator('.reference-documents').waitFor();
    assert.equal(await search.inputValue(), '');
    assert.equal(await page.locator('.reference-view').isVisible(), true);
    await page.keyboard.press('Escape');
    await page.locator('.reference-view').waitFor({ state: 'hidden' });
    assert.equal((await active(page)).id, 'question');
  });
});

// The «Раздел» list's choice, the marked sections and the one whose
// heading is nearest above the top of the text.
const readingPlace = (page) => page.evaluate(() => {
  const body = document.querySelector('.reference-body');
  const sections = [...document.querySelectorAll('.reference-section')];
  let top = 0;
  sections.forEach((section, i) => { if (section.getBoundingClientRect().top <= body.getBoundingClientRect().top + 8) top = i; });
  return { picker: Number(document.querySelector('#section-picker').value), top,
    marked: sections.flatMap((section, i) => (section.classList.contains('current') ? [i] : [])),
    atEnd: body.scrollTop + body.clientHeight >= body.scrollHeight - 2 };
});
const nextFrames = (page) => page.evaluate(() => new Promise((resolve) =>
  requestAnimationFrame(() => requestAnimationFrame(resolve))));

test('the «Раздел» list and the marked section agree with the section read, scrolled to or jumped to', async () => {
  // A tall window: more of the last sections cannot reach the top.
  await withServerPage(browser, { server: { args: NO_MODEL_SERVER }, page: { height: 1400 } }, async ({ page }) => {
    await openDocument(page);
    const body = page.locator('.reference-body');
    // The first section that the end of the text keeps from the top.
    const last = await body.evaluate((node) => {
      const most = node.scrollHeight - node.clientHeight;
      const sections = [...document.querySelectorAll('.reference-section')];
      const from = node.getBoundingClientRect().top - node.scrollTop;
      const index = sections.findIndex((section) => section.getBoundingClientRect().top - from > most + 8);
      return index < 0 ? sections.length - 1 : index;
    });
    // Scrolled by the reader: the section at the top.
    for (const index of [3, 6, 1]) {
      await body.evaluate((node, i) => {
        node.scrollTop += document.querySelectorAll('.reference-section')[i].getBoundingClientRect().top -
          node.getBoundingClientRect().top + 30;
      }, index);
      await nextFrames(page);
      assert.deepEqual(await readingPlace(page), { picker: index, top: index, marked: [index], atEnd: false }, `scrolled to ${index}`);
    }
    // Jumped to, by the list, the contents or find: the section chosen,
    // though the last ones cannot reach the top.
    const jumps = [
      { name: 'the list: a section near the end', to: last, go: () => page.locator('#section-picker').selectOption(String(last)) },
      { name: 'the list: the start', to: 0, go: () => page.locator('#section-picker').selectOption('0') },
      { name: 'the contents: a section near the end', to: last,
        go: () => page.getByRole('navigation', { name: 'Содержание' }).getByRole('button').nth(last - 1).click() },
    ];
    for (const { name, to, go } of jumps) {
      await go();
      await settled(page);
      await nextFrames(page);
      const place = await readingPlace(page);
      assert.equal(place.picker, to, name);
      assert.deepEqual(place.marked, to === 0 ? [] : [to], name);
    }
    assert.equal((await readingPlace(page)).atEnd, true, 'the section cannot reach the top');
    // A match found marks the section that holds it.
    await page.getByRole('searchbox', { name: 'Найти в документе' }).fill('ипотек');
    await page.locator('mark.find-match.current').waitFor();
    await settled(page);
    await nextFrames(page);
    const holder = await page.locator('mark.find-match.current').evaluate((node) =>
      [...document.querySelectorAll('.reference-section')].indexOf(node.closest('.reference-section')));
    const place = await readingPlace(page);
    assert.equal(place.picker, holder);
    assert.deepEqual(place.marked, holder === 0 ? [] : [holder]);
  });
});

test('Ctrl+F while the Справочник is open finds in the document read, else searches the reference', async () => {
  await withPage({}, async ({ page }) => {
    await openDocument(page);
    const find = page.getByRole('searchbox', { name: 'Найти в документе' });
    await find.fill('вычет');
    const starts = [
      { name: 'the text', focus: () => page.locator('.reference-body').focus() },
      { name: 'a heading', focus: () => page.locator('.reference-section h3').nth(2).focus() },
      { name: 'the «Раздел» list', focus: () => page.locator('#section-picker').focus() },
      { name: 'the sidebar', focus: () => page.getByRole('button', { name: '+ Новая беседа' }).focus() },
    ];
    for (const { name, focus } of starts) {
      for (const keys of ['Control+f', 'Control+F']) {
        await focus();
        await page.keyboard.press(keys);
        assert.equal((await active(page)).id, 'find-in-document', `${name}, ${keys}`);
        assert.deepEqual(await find.evaluate((node) => [node.selectionStart, node.selectionEnd]), [0, 5], name);
      }
    }
    await page.getByRole('button', { name: '← Все документы' }).click();
    await page.locator('.reference-documents').waitFor();
    await page.locator('.reference-document h2 button').first().focus();
    await page.keyboard.press('Control+f');
    assert.equal((await active(page)).id, 'reference-search');
  });
});

test('Esc in the sidebar while the Справочник is open: its search is emptied first, then the chat comes back', async () => {
  await withPage({}, async ({ page }) => {
    await openDocument(page);
    const search = page.getByRole('searchbox', { name: 'Поиск по беседам' });
    await search.fill('вклад');
    await page.keyboard.press('Escape');
    assert.equal(await search.inputValue(), '');
    assert.equal(await page.locator('.reference-view').isVisible(), true, 'the search only');
    assert.equal((await active(page)).id, 'conversation-search');

    await page.keyboard.press('Escape');
    await page.locator('.reference-view').waitFor({ state: 'hidden' });
    assert.equal(await page.locator('.chat').isVisible(), true);
    assert.equal((await active(page)).id, 'conversation-search', 'the focus stays');

    // From the sidebar's button: the same, the focus on the button.
    const opener = page.getByRole('button', { name: 'Справочник' });
    await opener.click();
    await page.locator('.reference-documents').waitFor();
    await opener.focus();
    await page.keyboard.press('Escape');
    await page.locator('.reference-view').waitFor({ state: 'hidden' });
    assert.equal(await opener.evaluate((node) => node === document.activeElement), true);
    // With no Справочник open Esc there changes nothing.
    await page.keyboard.press('Escape');
    assert.equal(await opener.evaluate((node) => node === document.activeElement), true);
    assert.equal(await page.locator('.chat').isVisible(), true);
  });
});

test('↑ and ↓ in the list of documents go from document to document, past their sections', async () => {
  await withPage({}, async ({ page }) => {
    await page.getByRole('button', { name: 'Справочник' }).click();
    await page.locator('.reference-document').first().waitFor();
    const titles = await page.locator('.reference-document h2 button').allTextContents();
    const list = page.getByRole('list', { name: 'Документы справочника' });
    assert.match(await list.evaluate((node) => document.getElementById(node.getAttribute('aria-describedby')).textContent),
      /↑ и ↓/);
    // From a section of the second document.
    await page.locator('.reference-document').nth(1).locator('.reference-sections button').nth(3).focus();
    const steps = [
      ['ArrowDown', 2], ['ArrowDown', 3], ['ArrowUp', 2], ['ArrowUp', 1], ['ArrowUp', 0], ['ArrowUp', 0],
      ['End', titles.length - 1], ['ArrowDown', titles.length - 1], ['Home', 0],
    ];
    for (const [key, index] of steps) {
      await page.keyboard.press(key);
      const focused = await active(page);
      assert.equal(focused.text, titles[index].slice(0, 60), key);
      assert.equal(await inViewOfBody(page), true, key);
    }
    // Tab goes on into that document's sections.
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.closest('.reference-sections') !== null), true);
  });
});

const inViewOfBody = (page) => page.evaluate(() => {
  const box = document.querySelector('.reference-body').getBoundingClientRect();
  const own = document.activeElement.getBoundingClientRect();
  return own.top >= box.top && own.bottom <= box.bottom;
});

test('at 600 px a title cut short shows itself whole on hover', async () => {
  await withServerPage(browser, { server: { args: NO_MODEL_SERVER }, page: { width: 600 } }, async ({ page }) => {
    await page.getByRole('button', { name: 'Показать беседы' }).click();
    await openDocument(page, 'Труд и долги: зарплата, отпуск, увольнение, приставы, наследство, коллекторы и банкротство');
    const heading = page.locator('#reference-title');
    const picker = page.locator('#section-picker');
    await picker.selectOption('3');
    for (const node of [heading, picker]) {
      const { cut, title, text } = await node.evaluate((n) => ({ cut: n.scrollWidth > n.clientWidth,
        title: n.title, text: n.matches('select') ? n.selectedOptions[0].textContent : n.textContent }));
      assert.equal(cut || (await node.evaluate((n) => n.matches('select'))), true, 'cut short');
      assert.equal(title, text);
    }
    assert.match(await heading.getAttribute('title'), /коллекторы и банкротство$/);
    // The list's title follows the section read.
    await page.locator('.reference-body').evaluate((node) => { node.scrollTop = 0; });
    await page.waitForFunction(() => document.querySelector('#section-picker').title === 'В начало документа');
    await screenshot(page, 'reference-narrow-title');
  });
});
