// The interface's rules that need no page, run by node on the modules
// themselves: which links open, ask or are refused; which section an
// answer's source opens after the reference changed; the download meter;
// answer versions as stored; birth dates; what the status announces; how
// a failure of the model's preparation reads; how an import's failures,
// pasted paths and an imported file read; what the answer says while the
// model reads; which lines of a cut card answer the question.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { commandForLink, linkPolicy, misnamedDomain } from '../../ui/src/link_guard.js';
import { DownloadMeter } from '../../ui/src/download.js';
import { findSection } from '../../ui/src/source_section.js';
import { addVersion, readAnswerMessage, showVersion } from '../../ui/src/answer_versions.js';
import { birthDateProblem } from '../../ui/src/documents.js';
import { explainModelFailure, isServerUnreachable, statusAnnouncement, statusLabel } from '../../ui/src/status_view.js';
import { editionText } from '../../ui/src/notices.js';
import { readingAnnouncement, readProgress, waitingText } from '../../ui/src/reading_progress.js';
import { passageBlocks, passageGist, sameWord } from '../../ui/src/passage_gist.js';

const SITE = 'ardimon.example';

test('links: every site and mail address asks, look-alikes are named, the rest is refused', () => {
  const cases = [
    ['https://ardimon.example/help', 'помощь',
      { action: 'ask', command: 'open_url', host: 'ardimon.example', misnamed: null }],
    ['https://www.ardimon.example/any/path?x=1', 'сайт',
      { action: 'ask', command: 'open_url', host: 'www.ardimon.example', misnamed: null }],
    ['mailto:help@example.org', 'почта', { action: 'ask', command: 'open_url', mail: 'help@example.org' }],
    ['mailto:%D0%BF@example.org?subject=x', 'почта', { action: 'ask', command: 'open_url', mail: 'п@example.org' }],
    ['MAILTO:help@example.org', 'почта', { action: 'ask', command: 'open_external_url', mail: 'help@example.org' }],
    ['mailto:', 'почта', { action: 'refuse' }],
    ['mailto:%E0%A4%A', 'почта', { action: 'refuse' }],
    ['https://ardimon.example.evil.com/', 'ardimon.example',
      { action: 'ask', command: 'open_external_url', host: 'ardimon.example.evil.com', misnamed: 'ardimon.example' }],
    ['http://ardimon.example/plain', 'сайт',
      { action: 'ask', command: 'open_external_url', host: 'ardimon.example', misnamed: null }],
    ['https://gosusIugi-login.example.com/verify', 'gosuslugi.ru',
      { action: 'ask', command: 'open_external_url', host: 'gosusiugi-login.example.com', misnamed: 'gosuslugi.ru' }],
    ['https://lk.gosuslugi.ru/', 'на gosuslugi.ru',
      { action: 'ask', command: 'open_external_url', host: 'lk.gosuslugi.ru', misnamed: null }],
    ['https://www.nalog.gov.ru/', 'nalog.gov.ru',
      { action: 'ask', command: 'open_external_url', host: 'www.nalog.gov.ru', misnamed: null }],
    // Cyrillic names are compared in the form the address carries them.
    ['https://xn--80ac4aie0d.xn--p1ai/', 'госуслуги.рф',
      { action: 'ask', command: 'open_external_url', host: 'xn--80ac4aie0d.xn--p1ai', misnamed: 'госуслуги.рф' }],
    ['https://xn--80ac4aie0d.xn--p1ai/', 'шаблон.рф',
      { action: 'ask', command: 'open_external_url', host: 'xn--80ac4aie0d.xn--p1ai', misnamed: null }],
    ['javascript:alert(1)', 'ссылка', { action: 'refuse' }],
    ['file:///etc/passwd', 'файл', { action: 'refuse' }],
    ['ftp://example.org/', 'файлы', { action: 'refuse' }],
  ];
  for (const [href, text, expected] of cases) {
    assert.deepEqual(linkPolicy(href, text, SITE), expected, href);
  }
  assert.equal(commandForLink('https://ardimon.example/', SITE), 'open_url');
  assert.equal(misnamedDomain('Госуслуги', 'gosusiugi.example.com'), null);
});

test('download meter: speed only from two heard statuses, smoothed, and time left from it', () => {
  let now = 0;
  const meter = new DownloadMeter(() => now);
  const at = (time, downloaded, heard = true) => {
    now = time;
    meter.update({ state: 'downloading', downloaded, total: 100 * 2 ** 20, percent: 0 }, { heard });
  };
  // Read back on opening: published at some earlier moment, never timed.
  at(0, 40 * 2 ** 20, false);
  at(500, 48 * 2 ** 20);
  assert.equal(meter.speed(), null);
  at(4500, 56 * 2 ** 20);
  assert.equal(meter.speed(), 2 * 2 ** 20);
  // A burst moves the estimate only part of the way.
  at(5500, 64 * 2 ** 20);
  const smoothed = meter.speed();
  assert.ok(smoothed > 2 * 2 ** 20 && smoothed < 8 * 2 ** 20, String(smoothed));
  assert.equal(meter.secondsLeft({ downloaded: 64 * 2 ** 20, total: 100 * 2 ** 20 }), (36 * 2 ** 20) / smoothed);
  // A status of another kind, or a download starting over, forgets it all.
  meter.update({ state: 'loading' });
  assert.equal(meter.speed(), null);
  at(6000, 8 * 2 ** 20);
  at(7000, 0);
  at(8000, 8 * 2 ** 20);
  assert.equal(meter.speed(), 8 * 2 ** 20);
});

test('answer versions: added, switched, stored and read back; damaged versions are left out', () => {
  const message = { role: 'assistant', content: 'первый', stopped: true };
  addVersion(message, { content: 'второй', stopped: false });
  assert.deepEqual(message, { role: 'assistant', content: 'второй',
    versions: [{ content: 'первый', stopped: true }, { content: 'второй' }], shown: 1 });
  assert.equal(showVersion(message, 0), true);
  assert.deepEqual([message.content, message.stopped, message.shown], ['первый', true, 0]);
  assert.equal(showVersion(message, 2), false);
  // Whatever else an answer carries goes with its version.
  addVersion(message, { content: 'третий', sources: ['A'] });
  assert.deepEqual([message.content, message.stopped, message.sources, message.shown], ['третий', undefined, ['A'], 2]);
  showVersion(message, 1);
  assert.deepEqual(message, { role: 'assistant', content: 'второй', shown: 1,
    versions: [{ content: 'первый', stopped: true }, { content: 'второй' }, { content: 'третий', sources: ['A'] }] });
  const readVersion = (value) => (typeof value.content === 'string'
    ? { content: value.content, ...(value.stopped ? { stopped: true } : {}) } : null);
  assert.deepEqual(readAnswerMessage(JSON.parse(JSON.stringify(message)), readVersion),
    { content: 'второй', shown: 1, versions: [{ content: 'первый', stopped: true }, { content: 'второй' },
      { content: 'третий' }] });
  const damaged = [
    { content: 'а', versions: [{ content: 'а' }], shown: 0 },
    { content: 'а', versions: [{ content: 'а' }, { content: 1 }], shown: 0 },
    { content: 'а', versions: [{ content: 'а' }, { content: 'б' }], shown: 2 },
    { content: 'а', versions: 'а, б', shown: 0 },
  ];
  for (const value of damaged) {
    assert.deepEqual(readAnswerMessage(value, readVersion), { content: 'а' }, JSON.stringify(value));
  }
  assert.equal(readAnswerMessage({ content: 5 }, readVersion), null);
});

test('birth dates: a real past day in ДД.ММ.ГГГГ, or nothing', () => {
  const today = new Date(2026, 11, 21);
  const cases = [['', null], ['  ', null], ['03.03.1985', null], ['29.02.2024', null], ['1.2.1980', null],
    ['29.02.2023', 'Такой даты нет'], ['31.04.1990', 'Такой даты нет'], ['00.01.1990', 'Такой даты нет'],
    ['3 марта 1985', 'ДД.ММ.ГГГГ'], ['1985-03-03', 'ДД.ММ.ГГГГ'], ['22.12.2026', 'Проверьте год'],
    ['01.01.1899', 'Проверьте год']];
  for (const [text, problem] of cases) {
    const found = birthDateProblem(text, today);
    if (problem === null) assert.equal(found, null, text);
    else assert.match(found ?? '', new RegExp(problem), text);
  }
});

test('the status is announced in steps of ten percent', () => {
  const downloading = (percent) => statusAnnouncement({ state: 'downloading', downloaded: 1, total: 100, percent });
  assert.deepEqual([0, 9, 10, 19, 99, 100].map(downloading), ['Скачивание модели: 0 %', 'Скачивание модели: 0 %',
    'Скачивание модели: 10 %', 'Скачивание модели: 10 %', 'Скачивание модели: 90 %', 'Скачивание модели: 100 %']);
  assert.equal(statusAnnouncement({ state: 'downloading', downloaded: 1, total: 0, percent: 0 }), 'Скачивание модели');
  assert.deepEqual(['loading', 'ready', 'failed'].map((state) => statusAnnouncement({ state })),
    ['Запуск модели', 'Модель готова', 'Модель не готова']);
});

test('a copy of a chosen file reads as copying, never as a download', () => {
  const copying = { state: 'downloading', downloaded: 40, total: 100, percent: 40, copying: true };
  assert.equal(statusLabel(copying), 'Копирование 40 %');
  assert.equal(statusAnnouncement(copying), 'Копирование файла модели: 40 %');
  assert.equal(statusLabel({ ...copying, copying: undefined }), 'Скачивание 40 %');
});

// The page's import module talks to the backend through the channel, which
// looks at the window when it loads; node gets an empty one.
async function importModule() {
  globalThis.window ??= {};
  globalThis.location ??= { hash: '' };
  return import('../../ui/src/model_import.js');
}

test('import failures read by their own sentence, each with a next step', async () => {
  const { explainImportFailure } = await importModule();
  const cases = [
    ['Файл не найден: stat(/home/u/qwen.gguf): No such file or directory (os error 2)', /^Файл не найден\. Проверьте путь/],
    ['Это папка, а не файл: /home/u is a folder', /^Это папка, а не файл\. Откройте папку/],
    ['Нет доступа к файлу: open(/root/m.gguf): Permission denied (os error 13)', /^Нет доступа к файлу\. Разрешите чтение/],
    ['Это не файл модели GGUF: no GGUF signature', /^Это не файл модели GGUF\. Выберите файл модели с расширением \.gguf\.$/],
    ['Файл модели обрезан или повреждён: tensor data ends at byte 9 of a file of 5', /^Файл модели обрезан или повреждён\. Скачайте его заново/],
    ['Это не модель для ответов: the vocabulary has no token <|im_start|>', /^Это не модель для ответов: она не умеет вести разговор\. Выберите/],
    ['Это не модель для поиска по смыслу: llama model that pools no embedding', /^Это не модель для поиска по смыслу\. Выберите модель поиска/],
    ['Модель слишком большая для памяти этого компьютера: the file has 9 bytes, the computer 8', /^Модель слишком большая для памяти этого компьютера\. Выберите модель поменьше\.$/],
    ['Файл модели повреждён: при загрузке он аварийно останавливает программу: the trial process was ended by signal 6 (Aborted)',
      /^Этот файл модели повреждён: при пробном запуске он аварийно остановил проверку.*Прежняя модель осталась/],
    ['Не удалось проверить файл модели: ardimon-backend-probe was not found beside the program',
      /^Не удалось проверить файл модели: программа проверки не запустилась/],
    ['something else entirely', /^Не удалось установить файл модели\. Выберите файл снова\.$/],
  ];
  for (const [error, text] of cases) {
    const explained = explainImportFailure(error);
    assert.match(explained.text, text, error);
    assert.equal(explained.detail, error, 'the backend text stays behind «Подробнее»');
  }
  assert.deepEqual(explainImportFailure('Не хватает места на диске: нужно 24,4 МБ, свободно 16,7 МБ'),
    { text: 'Не хватает места на диске: нужно 24,4 МБ, свободно 16,7 МБ. Освободите место и выберите файл снова.', detail: null });
});

test('a pasted path loses its quotes; an imported file is named with its size', async () => {
  const { cleanPath, ownModelText } = await importModule();
  const cases = [
    ['/home/u/qwen.gguf', '/home/u/qwen.gguf'],
    ['  "/home/u/my model.gguf"  ', '/home/u/my model.gguf'],
    ["'/home/u/qwen.gguf'", '/home/u/qwen.gguf'],
    ['«/home/u/qwen.gguf»', '/home/u/qwen.gguf'],
    ['"/home/u/qwen.gguf', '"/home/u/qwen.gguf'],
  ];
  for (const [typed, path] of cases) assert.equal(cleanPath(typed), path, typed);
  assert.equal(ownModelText({ file: 'qwen2.5-1.5b.gguf', bytes: 1181116006 }), 'Своя модель: qwen2.5-1.5b.gguf, 1,1 ГБ');
  assert.equal(ownModelText({ file: 'tiny.gguf', bytes: 25585254 }), 'Своя модель: tiny.gguf, 24,4 МБ');
});

test('model failures read by kind, each with a next step', () => {
  const url = 'GET https://models.example/model-s.gguf';
  const cases = [
    [`${url}: Could not resolve host: models.example`, /^Не удалось связаться с сервером моделей\./],
    [`${url}: HTTP status 503`, /^Сервер моделей ответил ошибкой \(код 503\)/],
    [`${url}: SSL peer certificate or SSH remote key was not OK`, /^Не удалось проверить сертификат/],
    [`${url}: SSL certificate problem: self-signed certificate`, /^Не удалось проверить сертификат/],
    ['read body: Transferred a partial file', /^Скачивание оборвалось до конца файла\./],
    ['загрузка оборвалась: получено 3145728 из 8388608 байт (VPN/прокси?)',
      /^Скачивание оборвалось: получено 3,0 МБ из 8,0 МБ\./],
    ['контрольная сумма не сошлась: ожидалось ab, получено cd', /^Скачанный файл модели повреждён/],
    ['файл не похож на модель GGUF: /data/models/model-s.gguf.part', /^Сервер прислал не файл модели/],
    ['Не хватает места на диске: нужно 5,5 ГБ, свободно 1,2 ГБ',
      /^Не хватает места на диске: модели нужно 5,5 ГБ, а свободно 1,2 ГБ\. Освободите место/],
    ['write(/data/models/model-s.gguf.part): No space left on device (os error 28)', /^На диске закончилось место/],
    ['rename(/a, /b): Permission denied (os error 13)', /^Не удалось записать файл модели на диск/],
    ['load_from_file(/data/models/model-s.gguf): null result', /^Не удалось запустить модель/],
    ['скачанный файл модели не прошёл пробный запуск, прежняя модель оставлена: the trial process was ended by signal 6 (Aborted)',
      /^Скачанный файл модели не прошёл пробный запуск, поэтому не установлен/],
    ['Модель остановила программу при прошлом запуске: файл «/data/models/model-s.gguf» переименован в «model-s.gguf.set-aside». Выберите другой файл модели или скачайте модель заново',
      /^При прошлом запуске модель аварийно остановила программу.*Выберите другой файл модели/],
    ['скачивание остановилось: за 60 с пришло 3 байт, а нужно хотя бы 65536',
      /^Скачивание остановилось: больше минуты с сервера почти ничего не приходит/],
    ['скачивание отменено: его сменило другое действие с моделью', /^Скачивание отменено\./],
  ];
  for (const [error, text] of cases) {
    const explained = explainModelFailure(error);
    assert.match(explained?.text ?? '', text, error);
    assert.match(explained.text, /«Повторить»|Освободите место|Скачайте модель заново/, error);
    assert.equal(explained.detail, error, error);
  }
  assert.equal(explainModelFailure('something else'), null);
});

test('a model server that cannot be reached is no failure to alarm about; one that answers wrongly is', () => {
  const url = 'GET https://models.example/model-s.gguf';
  const cases = [
    [`${url}: Could not resolve host: models.example`, true],
    [`${url}: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server`, true],
    [`${url}: Connection timed out after 30001 milliseconds`, true],
    [`${url}: HTTP status 404`, false],
    [`${url}: SSL certificate problem: self-signed certificate`, false],
    ['read body: Transferred a partial file', false],
    ['загрузка оборвалась: получено 3145728 из 8388608 байт (VPN/прокси?)', false],
    ['load_from_file(/data/models/model-s.gguf): null result', false],
    ['http client: curl_easy_init failed', false],
  ];
  for (const [error, unreachable] of cases) {
    const status = { state: 'failed', error };
    assert.equal(isServerUnreachable(status), unreachable, error);
    assert.equal(statusLabel(status), unreachable ? 'Отвечает справочник' : 'Модель не готова', error);
  }
  assert.equal(isServerUnreachable({ state: 'loading' }), false);
});

test('the reference names its day, or nothing while it is unknown', () => {
  assert.equal(editionText({ date: '21.12.2026' }), 'Справочник от 21.12.2026');
  for (const reply of [{ date: null }, {}, null, undefined]) assert.equal(editionText(reply), '');
});

test('reading a prompt: rewrite, reading from its start, percent, then thinking; said at most every 25 %', () => {
  const ready = { modelReady: true, passages: true };
  const cases = [
    [{ modelReady: false, passages: false, reading: null }, 'Модель ещё готовится — ответ начнётся, как только она будет готова.'],
    [{ modelReady: true, passages: false, reading: null }, 'Уточняю вопрос…'],
    [{ ...ready, reading: null }, 'Читаю вопрос и материалы…'],
    [{ ...ready, reading: { done: 0, total: 2500 } }, 'Читаю вопрос и материалы…'],
    [{ ...ready, reading: { done: 1024, total: 2500 } }, 'Читаю вопрос и материалы… 40 %'],
    [{ ...ready, reading: { done: 2500, total: 2500 } }, 'Думаю…'],
  ];
  for (const [input, expected] of cases) assert.equal(waitingText(input), expected, JSON.stringify(input));

  for (const bad of [null, {}, { done: 3, total: 2 }, { done: -1, total: 2 }, { done: 1, total: 0 }, { done: '1', total: 2 }]) {
    assert.equal(readProgress(bad), null, JSON.stringify(bad));
  }
  assert.deepEqual(readProgress({ done: 512, total: 2500 }), { done: 512, total: 2500 });
  assert.deepEqual(readProgress({ done: 0, total: 2500 }), { done: 0, total: 2500 });

  // The start, then micro-batches of 100 tokens of a 1,000-token prompt:
  // heard at 10, 30, 50 and 80 %.
  let quarter = -1;
  const heard = [];
  for (let done = 0; done <= 1000; done += 100) {
    const said = readingAnnouncement(quarter, { done, total: 1000 });
    quarter = said.quarter;
    if (said.text) heard.push(said.text);
  }
  assert.deepEqual(heard, ['Читаю вопрос и материалы… 10 %', 'Читаю вопрос и материалы… 30 %',
    'Читаю вопрос и материалы… 50 %', 'Читаю вопрос и материалы… 80 %']);
  // A prompt read in one step is not announced.
  assert.equal(readingAnnouncement(-1, { done: 300, total: 300 }).text, null);
});

test('sources: found by key wherever the section went, by place or heading without one, else gone', () => {
  const documents = [
    { id: 0, title: 'Возврат', sections: ['Возврат', 'Сроки', 'Чек'], keys: ['01.md#Возврат', '01.md#Сроки', '01.md#Чек'] },
    { id: 1, title: 'Налоги', sections: ['Налоги', 'Вычет', 'Сроки'], keys: ['02.md#Налоги', '02.md#Вычет', '02.md#Сроки'] },
  ];
  const cases = [
    // A key names one section, even beside a heading found twice.
    [{ document: 0, position: 5, heading: 'Сроки', section: '02.md#Сроки' }, { document: 1, position: 2 }],
    [{ document: 0, position: 1, heading: 'Чек', section: '01.md#Чек' }, { document: 0, position: 2 }],
    // A renamed file changes the key; the heading still finds it.
    [{ document: 1, position: 1, heading: 'Вычет', section: 'nalogi.md#Вычет' }, { document: 1, position: 1 }],
    [{ document: 0, position: 4, heading: 'Пропавший', section: '01.md#Пропавший' }, null],
    // Saved before keys were kept: its place while the heading there is its own.
    [{ document: 1, position: 2, heading: 'Сроки' }, { document: 1, position: 2 }],
    [{ document: 1, position: 0, heading: 'Чек' }, { document: 0, position: 2 }],
    [{ document: 1, position: 1, heading: 'Пропавший' }, null],
  ];
  for (const [source, expected] of cases) {
    assert.deepEqual(findSection(documents, source), expected, JSON.stringify(source));
  }
});

test('passage gist: forms of a word match, the lines holding the rarer words come first', () => {
  const words = [
    ['коллекторы', 'коллекторам', true], ['время', 'времени', true], ['звонить', 'звонят', true],
    ['22', '22', true], ['22', '220', false], ['налог', 'наличные', false], ['код', 'кодекс', false],
  ];
  for (const [term, word, same] of words) assert.equal(sameWord(term, word), same, `${term} ~ ${word}`);

  const body = ['Коллекторы работают по закону № 230-ФЗ.', '', 'Ограничения для коллекторов:',
    '- встречи — не чаще 1 раза в неделю;', '  и только лично;',
    '- нельзя звонить в будни с 22:00 до 8:00 по местному времени;', '',
    '| Что | Сколько |', '|---|---|', '| звонки | 8 в месяц |', '', '### Куда жаловаться', '', 'В ФССП.'].join('\n');
  assert.deepEqual(passageBlocks(body).map((b) => [b.text.split('\n').length, b.heading]),
    [[1, false], [1, false], [2, false], [1, false], [3, false], [1, true], [1, false]]);
  const heading = 'Коллекторы: что им запрещено';
  const cases = [
    ['В какое время коллекторы могут звонить?', '- нельзя звонить в будни с 22:00 до 8:00 по местному времени;'],
    ['Сколько раз в месяц звонки?', '| Что | Сколько |\n|---|---|\n| звонки | 8 в месяц |'],
    ['Куда жаловаться на ФССП?', 'В ФССП.'],
  ];
  for (const [question, first] of cases) {
    const gist = passageGist(body, question, heading);
    assert.equal(gist.first[0], first, question);
    assert.deepEqual([...gist.first, ...gist.rest].sort(), passageBlocks(body).map((b) => b.text).sort(), question);
  }
  // Nothing to move: no word held, no word to look for, the best lines already first.
  for (const question of ['Как оформить пенсию?', 'Как быть?', 'Коллекторы работают по закону?']) {
    assert.equal(passageGist(body, question, heading), null, question);
  }
});
