// A model the user already has, and a new version that fails to download:
// neither leaves the user with less than they had.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { CHAT_MODEL, generateReply, launchBrowser, withServerPage } from './harness.mjs';
import { startModelServer } from './model_server.mjs';

const NO_MODEL_SERVER = ['--model-server', 'https://127.0.0.1:9/'];

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const withPage = (serverOptions, body) => withServerPage(browser, { server: serverOptions }, body);

async function choose(page, file) {
  await page.getByRole('button', { name: 'Выбрать файл модели…' }).click();
  const dialog = page.getByRole('dialog', { name: 'Выбрать файл модели' });
  await dialog.getByRole('textbox').fill(file);
  await dialog.getByRole('button', { name: 'Выбрать' }).click();
}

const NAMED_LIKE_A_MODEL = 'Этот файл только назван как модель, а внутри у него другое — например, ' +
  'страница сайта, сохранённая вместо модели. Скачайте модель заново и выберите её.';

const exists = (file) => fs.stat(file).then(() => true, () => false);
const fixture = (name) => path.join(path.dirname(CHAT_MODEL()), name);

// Records every banner detail the page shows, however briefly.
async function recordBannerDetails(page) {
  await page.evaluate(() => {
    window.__bannerDetails = [];
    new MutationObserver(() => {
      for (const node of document.querySelectorAll('.banner-detail')) window.__bannerDetails.push(node.textContent);
    }).observe(document.body, { childList: true, subtree: true, characterData: true });
  });
}

test('a GGUF file on the disk becomes the model; a file that is not one changes nothing', async () => {
  const dir = await fs.mkdtemp(path.join(os.tmpdir(), 'ardimon-import-'));
  const notModel = path.join(dir, 'notes.gguf');
  await fs.writeFile(notModel, 'это не модель, а заметки');
  try {
    await withPage({ args: NO_MODEL_SERVER, documents: { 'settings.json': '{"modelTier":"small","maxTokens":8}' } },
      async ({ server, page }) => {
        await page.locator('.status-pill.failed').waitFor({ timeout: 60000 });
        const installed = path.join(server.dataDir, 'models', 'model-s.gguf');

        // The failure stays beside the button, where the next file is chosen.
        await choose(page, notModel);
        const failure = page.locator('.status-banner .banner-file-failure');
        await failure.locator('.banner-error', { hasText: NAMED_LIKE_A_MODEL }).waitFor();
        assert.equal(await failure.getByText('Подробнее').count(), 1);
        assert.equal(await page.locator('.toast').count(), 0);
        await page.waitForFunction((text) => window.__said.includes(text), NAMED_LIKE_A_MODEL);
        assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Выбрать файл модели…');
        assert.equal(await page.locator('.status-pill.failed').count(), 1);
        assert.equal(await exists(installed), false);
        assert.equal(await exists(`${installed}.part`), false);

        await recordBannerDetails(page);
        await choose(page, CHAT_MODEL());
        await failure.waitFor({ state: 'detached' });
        await page.locator('.status-pill.ready').waitFor({ timeout: 120000 });
        await page.locator('.toast', { hasText: 'Модель установлена: tiny-chat.gguf. Ответы теперь пишет она.' }).waitFor();
        const model = await fs.readFile(CHAT_MODEL());
        assert.deepEqual(await fs.readFile(installed), model);
        const marker = JSON.parse(await fs.readFile(path.join(server.dataDir, 'models', 'model-s.source'), 'utf8'));
        assert.deepEqual(marker, { tier: 'small', file: 'tiny-chat.gguf',
          hash: createHash('sha256').update(model).digest('hex'), imported: true });
        const statuses = await page.evaluate(() => window.__statuses);
        assert.ok(statuses.some((s) => s.state === 'downloading' && s.copying === true && s.total === model.length &&
          s.percent === 100));
        const details = await page.evaluate(() => window.__bannerDetails);
        assert.ok(details.some((text) => /^Копирование файла… \d+ %$/.test(text)), JSON.stringify(details));
        assert.ok(!details.some((text) => text.includes('МБ/с')), JSON.stringify(details));

        await page.getByRole('button', { name: 'Настройки' }).click();
        const settings = page.getByRole('dialog', { name: 'Настройки' });
        const size = `${(model.length / 2 ** 20).toLocaleString('ru-RU', { minimumFractionDigits: 1, maximumFractionDigits: 1 })} МБ`;
        await settings.getByText(`Следующий запуск использует модель: Своя модель: tiny-chat.gguf, ${size}`).waitFor();
        assert.equal(await settings.getByText('Малая').count() > 0, true);
        await page.keyboard.press('Escape');

        const reply = generateReply(page);
        await page.locator('#question').fill('Как вернуть товар?');
        await page.keyboard.press('Enter');
        const { ok: answer } = await reply;
        assert.equal(typeof answer, 'string');
      });
  } finally {
    await fs.rm(dir, { recursive: true, force: true });
  }
});

test('each file that cannot be the model says why and what to do; an embedding model goes to its own slot', async () => {
  const dir = await fs.mkdtemp(path.join(os.tmpdir(), 'ardimon-import-'));
  const notModel = path.join(dir, 'notes.gguf');
  await fs.writeFile(notModel, 'это не модель, а заметки');
  const notes = path.join(dir, 'notes.txt');
  await fs.writeFile(notes, 'это не модель, а заметки');
  // «.gguf» is asked for only of a file whose name lacks it.
  const cases = [
    ['a missing file', path.join(dir, 'qwen2.5-1.5b-instruct.gguf'), 'Файл не найден. Проверьте путь к файлу и выберите его снова.'],
    ['a folder', dir, 'Это папка, а не файл. Откройте папку и выберите в ней файл модели с расширением .gguf.'],
    ['a path in quotes', `"${notModel}"`, NAMED_LIKE_A_MODEL],
    ['a text file', notes, 'Это не файл модели GGUF. Выберите файл модели с расширением .gguf.'],
    ['a cut-off model', fixture('truncated.gguf'), 'Файл модели обрезан или повреждён. Скачайте его заново и выберите снова.'],
    ['a model without the chat markers', fixture('no-chat-markers.gguf'), 'Это не модель для ответов: она не умеет вести разговор.'],
  ];
  try {
    await withPage({ args: NO_MODEL_SERVER, documents: { 'settings.json': '{"modelTier":"small","maxTokens":8}' } },
      async ({ server, page }) => {
        await page.locator('.status-pill.failed').waitFor({ timeout: 60000 });
        const models = path.join(server.dataDir, 'models');
        for (const [label, file, text] of cases) {
          await choose(page, file);
          const failure = page.locator('.status-banner .banner-file-failure', { hasText: text });
          await failure.waitFor();
          assert.equal(await failure.getByText('Подробнее').count(), 1, label);
          assert.equal(await page.locator('.status-pill.failed').count(), 1, label);
          assert.equal(await exists(path.join(models, 'model-s.gguf')), false, label);
        }

        await choose(page, fixture('tiny-embed.gguf'));
        const offer = page.getByRole('dialog', { name: 'Модель для поиска по смыслу' });
        await offer.getByText('Это модель для поиска по смыслу — установить её как модель поиска?').waitFor();
        await offer.getByRole('button', { name: 'Установить как модель поиска' }).click();
        await page.locator('.toast', { hasText: 'Модель поиска установлена: tiny-embed.gguf.' }).waitFor({ timeout: 60000 });
        assert.deepEqual(await fs.readFile(path.join(models, 'embed.gguf')), await fs.readFile(fixture('tiny-embed.gguf')));
        assert.equal(await exists(path.join(models, 'model-s.gguf')), false);
        assert.equal(await page.locator('.status-pill.failed').count(), 1);
      });
  } finally {
    await fs.rm(dir, { recursive: true, force: true });
  }
});

test('an update whose download fails leaves the old model loaded and answering', async () => {
  const models = await startModelServer({ modelFile: CHAT_MODEL(), plan: ['cut'], manifestDigest: 'a'.repeat(64) });
  try {
    await withPage({ withModel: true, args: ['--model-server', models.url, '--ca-file', models.caFile],
      documents: { 'settings.json': '{"modelTier":"small","maxTokens":8}' } }, async ({ server, page }) => {
      await page.locator('.status-pill.ready').waitFor({ timeout: 120000 });
      const installed = path.join(server.dataDir, 'models', 'model-s.gguf');
      const before = await fs.readFile(installed);
      await page.locator('.notice', { hasText: 'Доступна новая версия модели.' }).waitFor({ timeout: 60000 });
      await page.getByRole('button', { name: 'Обновить' }).click();
      await page.getByRole('dialog').getByRole('button', { name: 'Обновить' }).click();

      await page.locator('.notice', { hasText: 'Новая версия модели не скачалась — работает прежняя.' })
        .waitFor({ timeout: 120000 });
      await page.locator('.status-pill.ready').waitFor({ timeout: 120000 });
      assert.equal(models.served.modelRequests, 1);
      assert.deepEqual(await fs.readFile(installed), before);

      const reply = generateReply(page);
      await page.locator('#question').fill('Как вернуть товар?');
      await page.keyboard.press('Enter');
      const { ok: answer, err } = await reply;
      assert.equal(err, undefined);
      assert.equal(typeof answer, 'string');
    });
  } finally {
    await models.stop();
  }
});

// With a damaged model and no connection, «Скачать модель заново» fails:
// nothing works, so no notice says the installed model still does.
test('downloading a damaged model again while offline does not say the old one works', async () => {
  const damaged = await fs.readFile(path.join(process.env.ARDIMON_FIXTURE_DIR, 'truncated.gguf'));
  await withPage({ args: NO_MODEL_SERVER,
    documents: { 'settings.json': '{"modelTier":"small"}', 'models/model-s.gguf': damaged } }, async ({ server, page }) => {
    await page.getByRole('button', { name: 'Скачать модель заново' }).waitFor({ timeout: 120000 });
    // Loading the damaged file again would fail again: downloading it anew
    // leads the row, as the one primary button.
    const buttons = await page.locator('.status-banner .banner-actions button').evaluateAll((nodes) =>
      nodes.map((node) => `${node.textContent}${node.classList.contains('primary') ? ' (primary)' : ''}`));
    assert.deepEqual(buttons, ['Скачать модель заново (primary)', 'Повторить', 'Выбрать файл модели…',
      'Открыть папку моделей']);
    assert.equal(await page.locator('.status-banner .banner-error').textContent(), 'Не удалось запустить модель: ' +
      'её файл не читается — похоже, он повреждён. Скачайте модель заново или выберите файл модели, который уже есть на компьютере.');
    await page.getByRole('button', { name: 'Скачать модель заново' }).click();
    await page.getByText('Сервер моделей не отвечает', { exact: false }).first()
      .waitFor({ timeout: 120000 });
    let status;
    do ({ ok: status } = await server.invoke('get_model_status')); while (status.state !== 'failed');
    assert.equal(await page.locator('.notice', { hasText: 'работает прежняя' }).count(), 0);
    assert.deepEqual(await fs.readFile(path.join(server.dataDir, 'models', 'model-s.gguf')), damaged);
  });
});

// Once a model works, Настройки still let the user change it: a file of
// their own in its place, and back to the catalogue's model after that.
test('Настройки name the model in use and change it to an own file and back to the catalogue', async () => {
  const dir = await fs.mkdtemp(path.join(os.tmpdir(), 'ardimon-import-'));
  const own = path.join(dir, 'own-model.gguf');
  await fs.copyFile(CHAT_MODEL(), own);
  const models = await startModelServer({ modelFile: CHAT_MODEL() });
  try {
    await withPage({ withModel: true, args: ['--model-server', models.url, '--ca-file', models.caFile],
      documents: { 'settings.json': '{"modelTier":"small","maxTokens":8}' } }, async ({ server, page }) => {
      await page.locator('.status-pill.ready').waitFor({ timeout: 120000 });
      const marker = path.join(server.dataDir, 'models', 'model-s.source');
      const openSettings = async () => {
        await page.getByRole('button', { name: 'Настройки' }).click();
        return page.getByRole('dialog', { name: 'Настройки' });
      };

      const size = (await fs.stat(CHAT_MODEL())).size;
      const sizeText = `${(size / 2 ** 20).toLocaleString('ru-RU', { minimumFractionDigits: 1, maximumFractionDigits: 1 })} МБ`;
      const fromCatalogue = `Модель в работе — из каталога: «Малая», ${sizeText}`;
      let settings = await openSettings();
      await settings.getByText(fromCatalogue).waitFor();
      assert.equal(await settings.getByRole('button', { name: 'Вернуть модель из каталога' }).count(), 0);
      await settings.getByRole('button', { name: 'Выбрать другой файл…' }).click();
      const chooser = page.getByRole('dialog', { name: 'Выбрать файл модели' });
      await chooser.getByRole('textbox').fill(own);
      await chooser.getByRole('button', { name: 'Выбрать' }).click();
      await settings.getByText('Модель установлена: own-model.gguf. Ответы теперь пишет она.')
        .waitFor({ timeout: 120000 });
      assert.equal(JSON.parse(await fs.readFile(marker, 'utf8')).imported, true);
      await page.keyboard.press('Escape');
      await page.locator('.status-pill.ready').waitFor({ timeout: 120000 });

      settings = await openSettings();
      await settings.getByText(/^Модель в работе — Своя модель: own-model\.gguf, \d+,\d МБ$/).waitFor();
      await settings.getByRole('button', { name: 'Вернуть модель из каталога' }).click();
      const confirm = page.getByRole('dialog', { name: 'Вернуть модель из каталога?' });
      await confirm.getByRole('button', { name: 'Скачать модель из каталога' }).click();
      await settings.getByText('Модель из каталога скачивается — ход виден в строке состояния.').waitFor();
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => window.__statuses.some((s) => s.state === 'downloading'), null,
        { timeout: 120000 });
      await page.locator('.status-pill.ready').waitFor({ timeout: 120000 });
      const back = JSON.parse(await fs.readFile(marker, 'utf8'));
      assert.equal(back.imported, undefined, JSON.stringify(back));
      settings = await openSettings();
      await settings.getByText(fromCatalogue).waitFor();
    });
  } finally {
    await models.stop();
    await fs.rm(dir, { recursive: true, force: true });
  }
});
