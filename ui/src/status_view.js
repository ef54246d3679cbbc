// How the model status reads to the user: a short label for the header,
// what a screen reader hears, and the failures of the model's preparation
// explained; the banner itself is model_banner.js.
import { el } from './dom.js';
import { formatMegabytes } from './download.js';

// The model server could not be reached at all (no network, no such
// host, nothing listening): on a first start without a model that is the
// usual state, not a fault. A server that answered with an error, a
// certificate that did not check out or a download that broke off are
// real failures.
export function isServerUnreachable(status) {
  if (status?.state !== 'failed') return false;
  const error = String(status.error ?? '');
  return /^GET \S+: /.test(error) && !/HTTP status \d+/.test(error) && !/SSL|TLS|certificate/i.test(error);
}

// The user stopped the download; what arrived is kept for its resumption.
export const isCancelled = (status) => status?.state === 'failed' &&
  String(status.error ?? '') === 'скачивание остановлено по вашей просьбе';

// The installed model file did not load: it is damaged.
export const isDamaged = (status) => status?.state === 'failed' &&
  String(status.error ?? '').startsWith('load_from_file(');

// A state the user chose or expects: no alarm in the header.
export const isCalm = (status) => isServerUnreachable(status) || isCancelled(status);

export function statusLabel(status) {
  switch (status.state) {
    case 'ready': return 'Модель готова';
    case 'downloading':
      if (status.copying) return `Копирование ${status.percent} %`;
      return status.total ? `Скачивание ${status.percent} %` : 'Скачивание…';
    case 'failed':
      if (isCancelled(status)) return 'Скачивание остановлено';
      return isServerUnreachable(status) ? 'Отвечает справочник' : 'Модель не готова';
    default: return 'Запуск модели…';
  }
}

// What a screen reader hears about the status: the download only in steps
// of ten percent, so it is not read out at every status.
export function statusAnnouncement(status) {
  switch (status.state) {
    case 'ready': return 'Модель готова';
    case 'downloading': {
      const step = `${Math.floor(status.percent / 10) * 10} %`;
      if (status.copying) return `Копирование файла модели: ${step}`;
      return status.total ? `Скачивание модели: ${step}` : 'Скачивание модели';
    }
    case 'failed':
      if (isCancelled(status)) return 'Скачивание остановлено, отвечает справочник';
      return isServerUnreachable(status) ? 'Модель не скачана, отвечает справочник' : 'Модель не готова';
    default: return 'Запуск модели';
  }
}

export const RETRY_HINT = 'нажмите «Повторить»';

// The backend's failure texts as the user reads them, each with what to do
// next; the text itself stays behind "Подробнее" for whoever looks into it.
const FAILURES = [
  [/^загрузка оборвалась: получено (\d+) из (\d+) байт/, (got, total) =>
    `Скачивание оборвалось: получено ${formatMegabytes(Number(got))} из ${formatMegabytes(Number(total))}. ` +
    `Проверьте подключение к интернету (VPN или прокси могут мешать) и ${RETRY_HINT}.`],
  [/^read body: /, () => 'Скачивание оборвалось до конца файла. ' +
    `Проверьте подключение к интернету (VPN или прокси могут мешать) и ${RETRY_HINT}.`],
  [/^контрольная сумма не сошлась/, () => `Скачанный файл модели повреждён. Чтобы скачать его заново, ${RETRY_HINT}.`],
  [/файл не похож на модель GGUF/, () => 'Сервер прислал не файл модели. ' +
    `Попробуйте позже (${RETRY_HINT}) или выберите файл модели, который уже есть на компьютере.`],
  [/^Не хватает места на диске: нужно (.+?), свободно (.+?)\.?$/, (needed, free) =>
    `Не хватает места на диске: модели нужно ${needed}, а свободно ${free}. Освободите место и ${RETRY_HINT}.`],
  [/^GET .*: HTTP status (\d+)/, (code) => `Сервер моделей ответил ошибкой (код ${code}). ` +
    `Обычно это временно: попробуйте позже и ${RETRY_HINT}.`],
  [/^(?:GET |http client: ).*(?:SSL|TLS|certificate)/i, () => 'Не удалось проверить сертификат сервера моделей, ' +
    'поэтому скачивание остановлено ради безопасности. Проверьте дату и время на компьютере и настройки прокси, ' +
    `затем ${RETRY_HINT}.`],
  [/^(?:GET |http client: )/, () => `Не удалось связаться с сервером моделей. Проверьте подключение к интернету и ${RETRY_HINT}.`],
  [/^(?:create|write|sync|rename|create_dir_all)\(.*No space left/, () =>
    `На диске закончилось место. Освободите место и ${RETRY_HINT}.`],
  [/^(?:create|write|sync|rename|create_dir_all)\(/, () => `Не удалось записать файл модели на диск. Проверьте, есть ли свободное место, и ${RETRY_HINT}.`],
  [/^скачанный файл модели не прошёл пробный запуск/, () => 'Скачанный файл модели не прошёл пробный запуск, ' +
    'поэтому не установлен; прежняя модель, если она была, осталась. ' +
    `Попробуйте позже (${RETRY_HINT}) или выберите файл модели, который уже есть на компьютере.`],
  [/^Модель остановила программу при прошлом запуске/, () => 'При прошлом запуске модель аварийно ' +
    'остановила программу, поэтому её файл отложен и больше не загружается. Выберите другой файл модели ' +
    `или скачайте модель заново (${RETRY_HINT}).`],
  [/^скачивание остановилось: /, () => 'Скачивание остановилось: больше минуты с сервера почти ничего не приходит. ' +
    `Проверьте подключение к интернету (VPN или прокси могут мешать) и ${RETRY_HINT}.`],
  [/^скачивание отменено: /, () => `Скачивание отменено. Чтобы начать его снова, ${RETRY_HINT}.`],
  [/^load_from_file\(/, () => 'Не удалось запустить модель: её файл не читается — похоже, он повреждён. ' +
    'Скачайте модель заново или выберите файл модели, который уже есть на компьютере.'],
];

// { text, detail } for a failure of the model's preparation, or null when
// the text is none of those.
export function explainModelFailure(error) {
  const detail = String(error ?? '');
  for (const [pattern, explain] of FAILURES) {
    const match = pattern.exec(detail);
    if (match) return { text: explain(...match.slice(1)), detail };
  }
  return null;
}

export function detailsOf(detail) {
  return el('details', { className: 'details' }, el('summary', { textContent: 'Подробнее' }),
    el('p', { className: 'details-text', textContent: detail }));
}

