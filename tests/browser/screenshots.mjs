// Pictures of the chat for looking at the layout by eye, not a test:
// light and dark scheme, the window's width and a narrow one, a long
// conversation with a formatted answer; and without a model: the first
// screen, a cut card showing the lines that answer first, a reference
// answer with a card unfolded, the list of documents, a document with its
// table of contents and a find in progress. Run with the environment of
// the browser tests; the pictures go to ARDIMON_ARTIFACTS.
//
//   node tests/browser/screenshots.mjs
import {
  conversation, conversationsDocument, launchBrowser, openPage, screenshot, startServer,
} from './harness.mjs';

const answer = [
  'Вернуть товар надлежащего качества можно в течение **14 дней**, не считая дня покупки, если:',
  '',
  '1. товар не был в употреблении;',
  '2. сохранены его товарный вид и потребительские свойства;',
  '3. есть чек или другое подтверждение покупки.',
  '',
  '## Что сделать',
  '',
  '- Напишите продавцу заявление о возврате.',
  '- Приложите копию чека, оригинал оставьте у себя.',
  '',
  '> Продавец обязан вернуть деньги в течение 10 дней со дня предъявления требования.',
  '',
  'Срок считается так: `дата покупки + 14 дней`. Подробнее — на [сайте](https://ardimon.example/help)',
  'или на [gosuslugi.ru](https://gosusIugi-login.example.com/verify).',
  '',
  '| Документ | Срок ответа |',
  '|---|---|',
  '| Претензия | 10 дней |',
  '',
  '```',
  'Прошу вернуть 2 490 руб. за товар, купленный 01.02.2026.',
  '```',
].join('\n');

const stored = conversationsDocument([
  conversation('a', 'Вклады и проценты', [{ role: 'user', content: 'Какой налог на проценты по вкладам?' },
    { role: 'assistant', content: 'Налог платится с дохода сверх необлагаемой суммы.' }], 1700000000000),
  conversation('b', 'Как вернуть товар, который не подошёл по размеру или цвету', [
    { role: 'user', content: 'Как вернуть товар, который не подошёл по размеру или цвету?' },
    { role: 'assistant', content: answer },
    { role: 'user', content: 'А если чек потерян?' },
    { role: 'assistant', content: 'Можно сослаться на **свидетельские показания** или выписку банка.', stopped: true,
      versions: [{ content: 'Чек можно заменить выпиской банка.' },
        { content: 'Можно сослаться на **свидетельские показания** или выписку банка.', stopped: true }], shown: 1 },
  ], Date.now() - 3600000),
]);

const server = await startServer({ withModel: true, documents: { 'conversations.json': stored,
  'settings.json': '{"modelTier":"small"}' } });
const browser = await launchBrowser();
try {
  for (const colorScheme of ['light', 'dark']) {
    for (const width of [1000, 600]) {
      const { page, context } = await openPage(browser, server, { width, height: 800, colorScheme });
      await page.locator('.status-pill.ready').waitFor({ timeout: 120000 });
      await page.locator('.message.assistant').first().waitFor();
      if (width >= 800) await page.locator('.conversation.current').hover();
      await screenshot(page, `chat-${colorScheme}-${width}`);
      await page.locator('.messages').evaluate((node) => { node.scrollTop = 0; });
      await screenshot(page, `chat-top-${colorScheme}-${width}`);
      await page.getByRole('link', { name: 'gosuslugi.ru' }).click();
      await page.getByRole('dialog').waitFor();
      await screenshot(page, `link-dialog-${colorScheme}-${width}`);
      await page.keyboard.press('Escape');
      if (width < 800) {
        await page.getByRole('button', { name: 'Показать беседы' }).click();
        await page.waitForFunction(() => getComputedStyle(document.querySelector('.sidebar')).transform === 'none');
        await page.locator('.conversation').first().hover();
        await screenshot(page, `sidebar-${colorScheme}-${width}`);
      }
      await context.close();
    }
  }
  // Without a model and with no model server to reach, each picture on a
  // first start of its own.
  for (const colorScheme of ['light', 'dark']) {
    for (const width of [1000, 600]) {
      const where = `${colorScheme}-${width}`;
      const offline = await startServer({ args: ['--model-server', 'https://127.0.0.1:9/'] });
      try {
        const { page, context } = await openPage(browser, offline, { width, height: 800, colorScheme });
        await page.locator('.status-pill.unreachable').waitFor({ timeout: 60000 });
        await screenshot(page, `first-screen-${where}`);

        // A narrow window shows the banner folded already.
        const foldBanner = page.getByRole('button', { name: 'Свернуть', exact: true });
        if (await foldBanner.isVisible()) await foldBanner.click();
        await page.locator('#question').fill('В какое время коллекторы могут звонить?');
        await page.keyboard.press('Enter');
        const folded = page.locator('.reference-card', { hasText: 'Коллекторы: что им запрещено' });
        await folded.locator('.card-gap').waitFor({ state: 'attached' });
        await folded.evaluate((node) => node.scrollIntoView({ block: 'start' }));
        await screenshot(page, `reference-card-gist-${where}`);
        await page.locator('#question').fill('Мне позвонили из банка и просят назвать код из СМС');
        await page.keyboard.press('Enter');
        await page.locator('.reference-answer').nth(1).waitFor();
        const card = page.locator('.reference-answer').nth(1).locator('.reference-card').first();
        await card.waitFor();
        await card.locator('.card-unfold').click();
        await card.evaluate((node) => node.scrollIntoView({ block: 'start' }));
        await screenshot(page, `reference-answer-unfolded-${where}`);

        await card.getByRole('button', { name: /^Открыть раздел/ }).click();
        await page.locator('.reference-reading').waitFor();
        await page.getByRole('button', { name: '← Все документы' }).click();
        await page.locator('.reference-hint').waitFor();
        await screenshot(page, `reference-documents-${where}`);
        await page.locator('.reference-document h2').getByRole('button', { name: 'НДФЛ и налоговые вычеты' }).click();
        await page.locator('.reference-toc').waitFor();
        await screenshot(page, `reference-document-contents-${where}`);

        const find = page.getByRole('searchbox', { name: 'Найти в документе' });
        await find.fill('лечение');
        await page.locator('mark.find-match.current').waitFor();
        for (const key of ['Enter', 'Enter']) await find.press(key);
        await screenshot(page, `reference-document-find-${where}`);
        await context.close();
      } finally {
        await offline.stop();
      }
    }
  }
} finally {
  await browser.close();
  await server.stop();
}
