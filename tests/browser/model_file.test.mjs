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

const exists = (file) => fs.stat(file).then(() => true, () => false);

test('a GGUF file on the disk becomes the model; a file that is not one changes nothing', async () => {
  const dir = await fs.mkdtemp(path.join(os.tmpdir(), 'ardimon-import-'));
  const notModel = path.join(dir, 'notes.gguf');
  await fs.writeFile(notModel, 'это не модель, а заметки');
  try {
    await withPage({ args: NO_MODEL_SERVER, documents: { 'settings.json': '{"modelTier":"small","maxTokens":8}' } },
      async ({ server, page }) => {
        await page.locator('.status-pill.failed').waitFor({ timeout: 60000 });
        const installed = path.join(server.dataDir, 'models', 'model-s.gguf');

        await choose(page, notModel);
        await page.locator('.toast', { hasText: 'Это не файл модели GGUF. Выберите файл модели с расширением .gguf.' })
          .waitFor();
        assert.equal(await page.locator('.status-pill.failed').count(), 1);
        assert.equal(await exists(installed), false);
        assert.equal(await exists(`${installed}.part`), false);

        await choose(page, CHAT_MODEL());
        await page.locator('.status-pill.ready').waitFor({ timeout: 120000 });
        const model = await fs.readFile(CHAT_MODEL());
        assert.deepEqual(await fs.readFile(installed), model);
        const marker = JSON.parse(await fs.readFile(path.join(server.dataDir, 'models', 'model-s.source'), 'utf8'));
        assert.deepEqual(marker, { tier: 'small', file: 'tiny-chat.gguf',
          hash: createHash('sha256').update(model).digest('hex') });
        const statuses = await page.evaluate(() => window.__statuses);
        assert.ok(statuses.some((s) => s.state === 'downloading' && s.total === model.length && s.percent === 100));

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
    await page.getByRole('button', { name: 'Скачать модель заново' }).click();
    await page.getByText('Сервер моделей не отвечает', { exact: false }).first()
      .waitFor({ timeout: 120000 });
    let status;
    do ({ ok: status } = await server.invoke('get_model_status')); while (status.state !== 'failed');
    assert.equal(await page.locator('.notice', { hasText: 'работает прежняя' }).count(), 0);
    assert.deepEqual(await fs.readFile(path.join(server.dataDir, 'models', 'model-s.gguf')), damaged);
  });
});
